# The Qt user interface: the kelvanto_gui library and the kelvanto program.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Test)

# Qwt has no CMake package, and its pkg-config file drags in Svg and OpenGL.
# Targets that draw charts or dials link Qwt::Qwt themselves. On Windows,
# point QWT_ROOT (a cache or environment variable) at Qwt's install folder
# (the one with include/ and lib/), and Qt5_DIR or CMAKE_PREFIX_PATH at Qt.
set(QWT_ROOT "$ENV{QWT_ROOT}" CACHE PATH "Qwt's install folder, when it is not in a system folder")
find_path(QWT_INCLUDE_DIR NAMES qwt_plot.h HINTS ${QWT_ROOT} ${QWT_ROOT}/include
  PATH_SUFFIXES qwt qwt-qt5 qwt6 REQUIRED)
find_library(QWT_LIBRARY NAMES qwt-qt5 qwt6-qt5 qwt HINTS ${QWT_ROOT} ${QWT_ROOT}/lib REQUIRED)
if(NOT TARGET Qwt::Qwt)
  add_library(Qwt::Qwt UNKNOWN IMPORTED)
  set_target_properties(Qwt::Qwt PROPERTIES IMPORTED_LOCATION "${QWT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QWT_INCLUDE_DIR}" INTERFACE_LINK_LIBRARIES Qt5::Widgets)
  # Qwt's Windows build is a DLL, whose classes its headers import only
  # when told so.
  if(WIN32)
    set_target_properties(Qwt::Qwt PROPERTIES INTERFACE_COMPILE_DEFINITIONS QWT_DLL)
  endif()
endif()

add_library(kelvanto_gui STATIC
  ui/cp1252_text.cpp
  present/kelvanto_view.cpp
  ui/command_registry.cpp
  ui/tool_window.cpp
  app/toolbar_icons.cpp
  app/about_box.cpp
  app/port_chooser_dialog.cpp
  app/frame_effects.cpp
  app/main_frame.cpp
  app/kelvanto_app.cpp
  ui/value_dialog.cpp
  ui/scale_items.cpp
  app/scale_commands.cpp
  app/settings_commands.cpp
  app/menu_bar_builder.cpp
)
set_target_properties(kelvanto_gui PROPERTIES AUTOMOC ON)
target_include_directories(kelvanto_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvanto_gui PUBLIC kelvanto_core Qt5::Widgets)

# Acquisition: the download progress window and the acquisition commands.
target_sources(kelvanto_gui PRIVATE
  acquire/download_window.cpp
  app/acquisition_commands.cpp
)

# A window program on Windows: no console opens beside it.
add_executable(kelvanto WIN32 app/main.cpp)
target_link_libraries(kelvanto PRIVATE kelvanto_gui)

# The statistics and status text windows and the data sampling window.
target_sources(kelvanto_gui PRIVATE
  present/text_window.cpp
  present/statistics_window.cpp
  present/status_window.cpp
  acquire/sampling_number_box.cpp
  acquire/sampling_window.cpp
)
# Settings and layout file commands.
target_sources(kelvanto_gui PRIVATE app/layout_commands.cpp)
target_compile_definitions(kelvanto PRIVATE KELVANTO_VERSION="${PROJECT_VERSION}")
# The chart and needle windows, drawn with Qwt.
target_sources(kelvanto_gui PRIVATE
  displays/scrolling_chart.cpp
  displays/display_scale_menus.cpp
  displays/histogram_window.cpp
  displays/angle_gauge.cpp
  displays/needle_window.cpp
)
target_link_libraries(kelvanto_gui PUBLIC Qwt::Qwt)
# The chart's bounded history lives in the meter library.
target_link_libraries(kelvanto_gui PUBLIC kelvanto_meter)
# The grey and the note every display gives a reading that is not live.
target_sources(kelvanto_gui PRIVATE ui/stale_reading.cpp)
