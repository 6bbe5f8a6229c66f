# The core library: plain C++17, no Qt include anywhere. Folders that have
# both layers (present/, app/, acquire/) list their core files here.
add_library(kelvanto_core STATIC
  link/tick.cpp
  link/messages.cpp
  link/meter_state.cpp
  link/request_queue.cpp
  link/reply_buffer.cpp
  link/reply_handler_table.cpp
  link/reply_handlers.cpp
  link/device_link.cpp
  present/c_locale_text.cpp
  present/range_format_table.cpp
  present/readout_text.cpp
)
# Acquisition: the real-time log writer and the file-transfer stream.
target_sources(kelvanto_core PRIVATE
  acquire/realtime_log.cpp
  acquire/transfer_decoder.cpp
  acquire/file_transfer.cpp
)
# The serial port is the one platform-specific part of the core.
if(WIN32)
  target_sources(kelvanto_core PRIVATE link/serial_port_win32.cpp)
else()
  target_sources(kelvanto_core PRIVATE link/serial_port_posix.cpp)
endif()
target_include_directories(kelvanto_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvanto_core PUBLIC Threads::Threads)

# The statistics and status pages.
target_sources(kelvanto_core PRIVATE present/text_pages.cpp)
# The settings file codec (app/ has a core part: the 252-byte image).
target_sources(kelvanto_core PRIVATE app/settings_file.cpp)
# One Qt-free connection to the meter, shared by the window and the
# command-line tool.
target_sources(kelvanto_core PRIVATE link/session.cpp)
target_sources(kelvanto_core PRIVATE link/setting_values.cpp)
target_sources(kelvanto_core PRIVATE link/reply_rules.cpp)
# The sampling unit names, shared by the sampling window and kelvanto-cli.
target_sources(kelvanto_core PRIVATE acquire/sampling_units.cpp)
# The machine's serial ports, for kelvanto-cli ports and the port chooser:
# sysfs on POSIX, the registry on Windows.
target_sources(kelvanto_core PRIVATE link/port_list_common.cpp)
if(WIN32)
  target_sources(kelvanto_core PRIVATE link/port_list_win32.cpp)
else()
  target_sources(kelvanto_core PRIVATE link/port_list_posix.cpp)
endif()
