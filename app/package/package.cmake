# The program's package: Windows resources of Zorvane.exe (icons 107, 108,
# 110, the UI archive as RCDATA 111, the manifest) and the Linux install
# layout. Included from app/CMakeLists.txt once the Zorvane target exists.
set(ZR_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(_archive ${CMAKE_BINARY_DIR}/ui_archive.zip)  # made by app/CMakeLists.txt

if(WIN32 AND TARGET Zorvane)
  enable_language(RC)
  set(ZR_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
  add_custom_command(
    OUTPUT ${ZR_ICON_DIR}/zorvane.ico ${ZR_ICON_DIR}/tray_waiting.ico ${ZR_ICON_DIR}/tray_connected.ico
    COMMAND /usr/bin/python3 ${ZR_PACKAGE_DIR}/make_icons.py ${ZR_ICON_DIR}
    DEPENDS ${ZR_PACKAGE_DIR}/make_icons.py
    COMMENT "icons")
  add_custom_target(zr_icons DEPENDS ${ZR_ICON_DIR}/zorvane.ico)
  set(ZR_UI_ARCHIVE ${_archive})
  configure_file(${ZR_PACKAGE_DIR}/zorvane.rc.in ${CMAKE_BINARY_DIR}/zorvane.rc @ONLY)
  target_sources(Zorvane PRIVATE ${CMAKE_BINARY_DIR}/zorvane.rc)
  # windres reads the files the script names; make them known as inputs.
  set_source_files_properties(${CMAKE_BINARY_DIR}/zorvane.rc TARGET_DIRECTORY Zorvane PROPERTIES OBJECT_DEPENDS
    "${ZR_ICON_DIR}/zorvane.ico;${ZR_ICON_DIR}/tray_waiting.ico;${ZR_ICON_DIR}/tray_connected.ico;${_archive};${ZR_PACKAGE_DIR}/zorvane.manifest")
  add_dependencies(Zorvane zr_icons)
  # The program has a window, not a console.
  set_target_properties(Zorvane PROPERTIES WIN32_EXECUTABLE ON)
endif()

# Linux: cmake --install puts the programs in <prefix>/lib/zorvane with the
# driver package beside the installer and the deployment-file template, and
# links the two programs into <prefix>/bin (the programs find their files
# through their own real path).
if(NOT WIN32 AND TARGET Zorvane AND TARGET zrextra AND TARGET zreth_host)
  include(GNUInstallDirs)
  set(_dir ${CMAKE_INSTALL_LIBDIR}/zorvane)
  install(TARGETS Zorvane zrextra RUNTIME DESTINATION ${_dir})
  install(TARGETS zreth_host RUNTIME DESTINATION ${_dir}/zreth)
  install(FILES ${PROJECT_SOURCE_DIR}/driver/zreth/zreth.inf DESTINATION ${_dir}/zreth)
  install(FILES ${ZR_PACKAGE_DIR}/zorvane.deploy.template DESTINATION ${_dir})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    foreach(p Zorvane zrextra)
      file(CREATE_LINK \"../${_dir}/\${p}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${p}\" SYMBOLIC)
    endforeach()")
endif()
