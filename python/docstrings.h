/*
 * Holds the help texts of a Python module as string constants, with no logic of its own. A text is
 * either a raw literal, whose line breaks and indentation reach the reader as typed, or a run of
 * quoted pieces that the compiler joins, so a space between words must stand inside one of the
 * pieces. The behaviour promised here, such as timeouts, kinds of failure and what an interrupt
 * leaves behind, is largely carried out by MeterClient, so a change there can make a text here
 * untrue.
 */
#pragma once
// What help() shows for the module `kelvanto`. Kept beside the bindings and
// in step with the stub kelvanto/__init__.pyi, which editors and type
// checkers read for the same names.

namespace kelvanto::python::doc {

// In a raw literal a closing parenthesis followed directly by a double quote ends the text. An
// example that needs that pair inside must use a custom delimiter, as in R"x(...)x".
constexpr const char* kModule = R"(Laser power and energy meter sessions for lab scripts.

A Meter keeps one session with a meter on a serial port open, so a script
can read, change settings and read again without starting up each time:

    import kelvanto
    with kelvanto.Meter("/dev/ttyUSB0") as m:
        print(m.status["detectorName"], m.range)
        m.wavelength = 532
        for r in m.read(n=10):
            print(r.time, r.value, r.unit)

Values are floats in W or J, with the unit as text. Failures raise
kelvanto.Error (an OSError) or one of its subclasses PortInUse, PortLost
and MeterSilent, with the texts kelvanto-cli prints. Waits release the GIL
and end at Ctrl+C (KeyboardInterrupt), leaving the Meter usable.

kelvanto.ports() lists the machine's serial ports, as kelvanto-cli ports does.
)";

// The code comes from Result::errorCode: the port's own code when opening fails, or the number
// read out of the link's message when the port is lost, so "was lost: (5) ..." gives 5.
// MeterClient sets none for a silent meter.
constexpr const char* kError =
    "A meter session failed; the message is kelvanto-cli's text. An OSError: errno is set where the system "
    "gave one (EBUSY for a port in use, ETIMEDOUT for a silent meter).";
// open() reports this only for codes that SerialPort::inUseError() accepts. An output file that is
// busy in transfer() carries EBUSY too, but with Outcome::Failed.
constexpr const char* kPortInUse = "Another program (or another Meter) holds the port.";
// lostResult() stops polling and closes the port at once, so its lock is free before close() is
// called.
constexpr const char* kPortLost = "The port went away under the session: an adapter unplugged, a meter switched off.";
// Three different limits apply: kAnswerLimitMs after opening, that limit times the number of
// requests for a setting or command, and the caller's own timeout for a reading.
constexpr const char* kMeterSilent =
    "The meter did not answer in time: no status after opening, no answer to a request, or no reading within "
    "the timeout (a stall).";

// The counter is the number of the request answered: if 7 and 9 succeed and 8 is refused, the
// script sees 7, then 9. seconds is corrected for late handling, so a reply handled 30 ms after it
// arrived gets 0.030 taken off.
constexpr const char* kReading = R"(One reading: the content of a kelvanto-cli --format json row.

Attributes: time (timezone-aware UTC datetime), seconds (since the Meter
opened), value (W or J; dBm when the meter shows dBm), unit, range (the
meter's range, "30mW"), counter (reading replies since the Meter opened;
a step of more than one is a missed reading), port and serial.
)";

// takeReading() moves a sequence number forward. If 10 is wanted but the oldest kept is 25, it
// returns 25 and sets the number to 26. It reads the number before locking, so threads sharing one
// must take turns around the call.
constexpr const char* kReadingStream = R"(The readings as they come, from the moment stream() was called.

Iterating waits for the next reading (releasing the GIL). A reading that
does not come within the stream's timeout raises MeterSilent; a lost port
raises PortLost; closing the Meter ends the iteration. Threads sharing one stream get one
reading each, never the same one twice. A stream that falls
more than an hour behind loses the oldest readings; the counter shows it.
)";

// Turns cover requests only. takeReading() needs none, so readings go on while a command waits.
constexpr const char* kMeter = R"(A session with a meter on a serial port.

    with kelvanto.Meter("/dev/ttyUSB0") as m:    # or "ttyUSB0"
        print(m.read()[0].value)

Opening takes the port under the same one-owner lock as kelvanto-cli and the
window (PortInUse when someone has it), starts the session and waits for the
meter's status (MeterSilent when none comes within 2 s). close() ends the
session; a Meter still open at interpreter exit is closed then.

Readings: read(), read_array(), stream(). What the meter knows: status,
version, sampling. Settings: set(), and the properties range, wavelength and
energy_mode. Other commands: statistics(), zero(), save(), clock_sync(),
transfer().

One Meter may be used from several threads; calls that ask the meter
something take turns. Two Meters on two ports work in parallel.
)";

// open_ is set before the wait for the status, because waitFor() gives up on a session that is not
// open. A failed start stops the threads and closes the port again.
constexpr const char* kMeterInit =
    "Opens the port (a name without '/' lives in /dev) and starts the session. Raises PortInUse, MeterSilent, "
    "or Error when the port cannot be opened.";
// Waiting threads are woken before the reader stops, so they end with a closed session and do not
// sit out their timeouts.
constexpr const char* kClose = "Ends the session and releases the port. Calling it again does nothing.";

constexpr const char* kStatus = R"(The head, range and settings as a dict with the fields of
kelvanto-cli status --json (detectorName, serialNumber, mode, unit, scale,
autoscale, wavelengthNm, wavelengthMin, wavelengthMax, energyMode, ...).
The meter is asked again on each access.
)";
// Old messages are cleared within the same turn, so the last one belongs to this request. Without
// one, the device name is used.
constexpr const char* kVersion =
    "The meter's version as a dict: device (the text the window's About Device shows), firmware (\"3.1\"), "
    "firmwareMajor, firmwareMinor.";
// One turn covers both reading the old settings and writing the new ones, so no other thread's
// request comes between them.
constexpr const char* kSampling = R"(The meter's data-sampling settings as a dict with the fields of
kelvanto-cli sampling --json, asked of the meter on each access.

Assigning a dict changes the settings named, with the names and words of
kelvanto-cli sampling set; what is not named keeps the meter's value:

    m.sampling = {"rate": "5 pts/Second", "duration": "Continuous", "time_stamp": True}

Keys: rate, period, duration (a number and a unit, or a unit alone) and
time_stamp (True/False). A wrong key, unit or number raises ValueError
before anything is sent.
)";
// The first parenthesis belongs to the raw literal and the second to the text; removing either
// breaks one of them.
constexpr const char* kWavelengthWindow = R"((min, max): the wavelengths in nm the head takes, as the meter reports them
now (asked on each access). For heads that report their window as places
in a preset table, the table's wavelengths at those places. None when the
head reports no window.
)";
constexpr const char* kWavelengths = R"(The head's preset wavelengths in nm, as the meter's wavelength menu lists
them; empty for heads that take only a typed wavelength.
)";
constexpr const char* kDiodeZero = R"(Zeroes a photodiode head, as kelvanto-cli diode-zero: cover the photodiode
first. Returns the meter's message, or None. Raises Error on other heads
(they are zeroed with zero()).
)";

// The limit starts afresh for each reading: n=10 with timeout=2 may take nearly 20 s.
constexpr const char* kRead = R"(The next n readings, taken after the call. timeout is the longest wait in
seconds for each reading (None: for ever); a meter that sends none for that
long raises MeterSilent. A lost port raises PortLost.
)";
constexpr const char* kReadArray = R"(The next n readings, or those of the next `seconds` seconds (whichever ends
first when both are given), as a numpy structured array with the fields
time (datetime64[ns], UTC), value (NaN without a figure), unit ("W", "J"
or "dBm", reading by reading) and counter (uint64). timeout as for read().
)";
// Readings already kept are handed out before a closed or lost session is reported.
constexpr const char* kStream = R"(An iterator over the readings as they come, from now on:

    for r in m.stream():
        if r.value > 0.01: break

timeout as for read(); closing the Meter ends the iteration.
)";
// All requests are queued before the first answer is awaited. If the second of three is refused,
// the first has already been answered and the third may still be sent, so a refusal does not mean
// that nothing changed.
constexpr const char* kSet = R"(Changes a setting, with the names, checks and messages of kelvanto-cli set:
range (30mW, 3uJ, auto), wavelength (nm), multiplier1/2, offset1/2 (0.9mW),
trigger-level (%), energy-mode, anticipation, attenuator, analog-output,
hi-res (True/False or on/off), power-unit (watt/dBm), zero-offset
(zero/off), statistics (start/stop).

A wrong name or value raises ValueError before anything is sent. A value the
meter takes only in part (whole nanometres, four decimals of a multiplier,
whole percent) is sent with a UserWarning saying what was sent. A refusal
raises Error; no answer raises MeterSilent.
)";
constexpr const char* kRange =
    "The measurement range as text (\"30mW\", \"3uJ\" style; \"auto\" while the meter picks it), asked of the "
    "meter on each access. Assigning sets it as set(\"range\", ...) does.";
constexpr const char* kWavelength =
    "The wavelength in nm, asked of the meter on each access. Assigning sets it as set(\"wavelength\", ...) does.";
constexpr const char* kEnergyMode =
    "True while the meter reads pulse energy (J), asked of the meter on each access. Assigning sets it as "
    "set(\"energy-mode\", ...) does.";
// Two new replies are awaited, since the first may answer a request sent before the call: with 4
// counted, the page is read at 6.
constexpr const char* kStatistics = R"(The statistics page as a dict with the fields of kelvanto-cli stats --json.
When no statistics run, one is started, left to run `seconds` seconds, read
and stopped again (unless keep=True); a run already going is read and left
alone.
)";
constexpr const char* kZero =
    "Takes the zero offset, as kelvanto-cli zero (a photodiode head is zeroed with diode_zero()).";
constexpr const char* kSave =
    "save(what=\"start\"): tells the meter to save into its memory: \"start\" (readings and statistics), "
    "\"readings\", \"statistics\", or \"stop\".";
constexpr const char* kClockSync = "Sets the meter's clock to this computer's local time, as kelvanto-cli clock-sync.";
// There is no limit on the whole download, only on 5 s without progress. After success, progress
// gets a last call with 100 if it has not seen it, and that call can no longer cancel.
constexpr const char* kTransfer = R"(transfer(path, progress=None, mode="append")

Downloads the data saved in the meter into the text file at path (a str or
an os.PathLike), exactly as kelvanto-cli transfer writes it. The file is
opened before the meter is asked, so a path that cannot be written raises
Error (with errno) at once and nothing is sent. mode="append" (the tool's
way) adds to what the file holds, so a second transfer to the same file
follows the first; mode="overwrite" empties it first. progress, when
given, is called with the percentage done as it grows; an exception from
it (or Ctrl+C) cancels the download, keeping what was written. A stream
that ends early raises Error with how many bytes arrived.
)";
constexpr const char* kPorts = R"(The machine's serial ports, as kelvanto-cli ports lists them: name, device,
by_id, vendor_id, product_id, manufacturer, description, driver (None when
unknown) and use ("free", "in use", "no access", "unknown"; "not checked"
with check=False, which opens no port: opening may reset some boards).
)";

}  // namespace kelvanto::python::doc
