// Symbol.asyncDispose where the runtime has it (Node 20 and later), otherwise the symbol those
// runtimes use, so `await using` works wherever it is compiled.
export const asyncDispose: typeof Symbol.asyncDispose =
  (Symbol as { asyncDispose?: typeof Symbol.asyncDispose }).asyncDispose ??
  (Symbol.for('nodejs.asyncDispose') as typeof Symbol.asyncDispose);
