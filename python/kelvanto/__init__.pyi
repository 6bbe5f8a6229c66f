"""Laser power and energy meter sessions for lab scripts (type stub)."""
import datetime
import os
from types import TracebackType
from typing import Any, AsyncIterator, Callable, Iterator, Literal, Optional, Sequence, Type, Union

import numpy
import numpy.typing

__version__: str

class Error(OSError):
    """A meter session failed; the message is kelvanto-cli's text."""

class PortInUse(Error):
    """Another program (or another Meter) holds the port."""

class PortLost(Error):
    """The port went away under the session."""

class MeterSilent(Error):
    """The meter did not answer in time (no status, no answer, a stall)."""

class Reading:
    """One reading: the content of a kelvanto-cli --format json row."""
    @property
    def time(self) -> datetime.datetime:
        """UTC time the reading was handled (timezone-aware)."""
    @property
    def seconds(self) -> float:
        """Seconds since the Meter opened."""
    @property
    def value(self) -> Optional[float]:
        """W or J (dBm when the meter shows dBm); None without a figure."""
    @property
    def unit(self) -> str:
        """"W", "J" or "dBm"."""
    @property
    def range(self) -> Optional[str]:
        """The meter's range in use, such as "30mW"."""
    @property
    def counter(self) -> int:
        """Reading replies since the Meter opened; a step of more than one is a missed reading."""
    @property
    def port(self) -> str: ...
    @property
    def serial(self) -> str: ...
    def to_dict(self) -> dict[str, Any]:
        """The keys of a kelvanto-cli --format json row."""

class ReadingStream(Iterator[Reading]):
    """The readings as they come, from the moment stream() was called."""
    def __iter__(self) -> ReadingStream: ...
    def __next__(self) -> Reading: ...

class Meter:
    """A session with a meter on a serial port; a context manager."""
    def __init__(self, port: Union[str, os.PathLike[str]]) -> None:
        """Opens the port and starts the session."""
    def close(self) -> None:
        """Ends the session and releases the port."""
    def __enter__(self) -> Meter: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> Literal[False]: ...
    @property
    def port(self) -> str: ...
    @property
    def head(self) -> str: ...
    @property
    def state(self) -> Literal["open", "closed", "lost"]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def status(self) -> dict[str, Any]:
        """The fields of kelvanto-cli status --json."""
    @property
    def version(self) -> dict[str, Any]:
        """device, firmware, firmwareMajor, firmwareMinor."""
    @property
    def sampling(self) -> dict[str, Any]:
        """The fields of kelvanto-cli sampling --json, asked on each access."""
    @sampling.setter
    def sampling(self, value: dict[str, Union[str, int, bool]]) -> None: ...
    @property
    def wavelength_window(self) -> Optional[tuple[int, int]]:
        """(min, max) in nm; None when the head reports no window."""
    @property
    def wavelengths(self) -> list[int]:
        """The head's preset wavelengths in nm; empty without a table."""
    def diode_zero(self) -> Optional[str]:
        """Zeroes a photodiode head; the meter's message."""
    def read(self, n: int = 1, timeout: Optional[float] = 2.0) -> list[Reading]:
        """The next n readings; MeterSilent when one takes longer than timeout."""
    def read_array(
        self, n: Optional[int] = None, seconds: Optional[float] = None, timeout: Optional[float] = 2.0
    ) -> numpy.typing.NDArray[numpy.void]:
        """A structured array with the fields time (datetime64[ns]), value, unit and counter."""
    def stream(self, timeout: Optional[float] = 2.0) -> ReadingStream:
        """An iterator over the readings as they come."""
    def set(self, name: str, value: Union[str, int, float, bool]) -> None:
        """A setting, as kelvanto-cli set: ValueError before sending, UserWarning for a truncation."""
    @property
    def range(self) -> str:
        """"30mW" style, or "auto"."""
    @range.setter
    def range(self, value: str) -> None: ...
    @property
    def wavelength(self) -> int:
        """nm."""
    @wavelength.setter
    def wavelength(self, value: Union[int, float, str]) -> None: ...
    @property
    def energy_mode(self) -> bool: ...
    @energy_mode.setter
    def energy_mode(self, value: bool) -> None: ...
    def statistics(self, seconds: float = 0.0, keep: bool = False) -> dict[str, Any]:
        """The fields of kelvanto-cli stats --json."""
    def zero(self) -> None: ...
    def save(self, what: Literal["start", "readings", "statistics", "stop"] = "start") -> None: ...
    def clock_sync(self) -> None: ...
    def transfer(
        self,
        path: Union[str, os.PathLike[str]],
        progress: Optional[Callable[[float], object]] = None,
        mode: Literal["append", "overwrite"] = "append",
    ) -> None:
        """The meter's saved data into a text file, as kelvanto-cli transfer."""

class AsyncMeter:
    """A Meter for asyncio: the same calls as coroutines, cancellable."""
    meter: Meter
    def __init__(self, meter: Meter) -> None: ...
    @classmethod
    async def open(cls, port: Union[str, os.PathLike[str]]) -> AsyncMeter:
        """Opens the port without blocking the loop."""
    async def close(self) -> None: ...
    async def __aenter__(self) -> AsyncMeter: ...
    async def __aexit__(self, *exc: object) -> Literal[False]: ...
    async def read(self, n: int = 1, timeout: Optional[float] = 2.0) -> list[Reading]: ...
    async def read_array(
        self, n: Optional[int] = None, seconds: Optional[float] = None, timeout: Optional[float] = 2.0
    ) -> numpy.typing.NDArray[numpy.void]: ...
    async def status(self) -> dict[str, Any]: ...
    async def set(self, name: str, value: Union[str, int, float, bool]) -> None: ...
    async def statistics(self, seconds: float = 0.0, keep: bool = False) -> dict[str, Any]: ...
    async def transfer(
        self,
        path: Union[str, os.PathLike[str]],
        progress: Optional[Callable[[float], object]] = None,
        mode: Literal["append", "overwrite"] = "append",
    ) -> None: ...
    def stream(self, timeout: Optional[float] = 2.0) -> AsyncIterator[Reading]:
        """The readings as they come."""

def to_dataframe(data: Union[numpy.typing.NDArray[numpy.void], Sequence[Reading]]) -> Any:
    """A pandas DataFrame indexed by time (UTC); needs pandas."""

def ports(check: bool = True) -> list[dict[str, Optional[str]]]:
    """The machine's serial ports, as kelvanto-cli ports lists them."""
