"""Host library for the NimbelCapture audio-capture process, on asyncio (standard library only)."""

from .events import (BargeInEvent, CaptureError, CaptureEvent, DuplexEvent, ExitEvent, FrameEvent,
                     GapEvent, Mode, ProtocolErrorEvent, SessionEnd, SessionState, Source,
                     StatusEvent, rms_level)
from .locate import find_capture_path
from .process import CaptureProcess, Spawning, spawn
from .session import CaptureSession
from .status import StatusMeaning, classify_status, status_table
from .sync import SyncCapture, SyncPlayback, SyncSession
from .voice import Playback, VoiceOutput
from .wav import WavWriter
from .resample import Resampler

__all__ = [
    "spawn", "find_capture_path", "CaptureProcess", "CaptureSession", "VoiceOutput", "Playback",
    "CaptureError", "CaptureEvent", "StatusEvent", "FrameEvent", "GapEvent", "DuplexEvent",
    "ExitEvent", "ProtocolErrorEvent", "classify_status", "status_table", "StatusMeaning", "SyncCapture", "SyncSession",
    "SyncPlayback", "rms_level", "WavWriter", "Resampler", "BargeInEvent", "SessionEnd", "Mode",
    "Source", "SessionState", "Spawning",
]
