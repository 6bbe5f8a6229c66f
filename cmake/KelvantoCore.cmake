# The core library: the core folders of CONTRIBUTING.md's layer table
# (link, format, record, settings, session), plain C++17, no Qt include
# anywhere.
add_library(kelvanto_core STATIC
  link/tick.cpp
  link/messages.cpp
  link/meter_state.cpp
  link/request_queue.cpp
  link/reply_buffer.cpp
  link/reply_handler_table.cpp
  session/reply_handlers.cpp
  link/device_link.cpp
  format/c_locale_text.cpp
  format/range_format_table.cpp
  format/readout_text.cpp
)
# Acquisition: the real-time log writer and the file-transfer stream.
target_sources(kelvanto_core PRIVATE
  record/realtime_log.cpp
  record/transfer_decoder.cpp
  record/file_transfer.cpp
)
# The serial port is the one platform-specific part of the core.
target_sources(kelvanto_core PRIVATE link/serial_port_common.cpp)
if(WIN32)
  target_sources(kelvanto_core PRIVATE link/serial_port_win32.cpp)
else()
  target_sources(kelvanto_core PRIVATE link/serial_port_posix.cpp)
endif()
target_include_directories(kelvanto_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvanto_core PUBLIC Threads::Threads)

# The statistics and status pages.
target_sources(kelvanto_core PRIVATE format/text_pages.cpp)
# The settings file codec: the 252-byte image.
target_sources(kelvanto_core PRIVATE settings/settings_file.cpp)
# One Qt-free connection to the meter, shared by the window and the
# command-line tool.
target_sources(kelvanto_core PRIVATE session/session.cpp)
target_sources(kelvanto_core PRIVATE link/setting_values.cpp)
target_sources(kelvanto_core PRIVATE link/reply_rules.cpp)
# The sampling unit names, shared by the sampling window and kelvanto-cli.
target_sources(kelvanto_core PRIVATE format/sampling_units.cpp)
# The machine's serial ports, for kelvanto-cli ports and the port chooser:
# sysfs on POSIX, the registry on Windows.
target_sources(kelvanto_core PRIVATE link/port_list_common.cpp)
if(WIN32)
  target_sources(kelvanto_core PRIVATE link/port_list_win32.cpp)
  # Device Manager's Ports class: friendly names, USB ids and makers.
  target_link_libraries(kelvanto_core PUBLIC setupapi)
else()
  target_sources(kelvanto_core PRIVATE link/port_list_posix.cpp)
endif()
# Files the user names: wide names and shared opens on Windows.
if(WIN32)
  target_sources(kelvanto_core PRIVATE link/file_open_win32.cpp)
else()
  target_sources(kelvanto_core PRIVATE link/file_open_posix.cpp)
endif()
# The bounded queue and writer thread between the reader and each output.
target_sources(kelvanto_core PRIVATE record/output_queue.cpp)
# Whether the reading the window shows is live, silent, drained or none.
target_sources(kelvanto_core PRIVATE link/reading_watch.cpp)
