# What `cmake --install` puts where, and the Debian package that CPack builds from it
# (`cmake --build build --target package`). Included at the end of the top-level CMakeLists.txt,
# after every folder that defines a program, so that each program that this build has is
# installed with its manual page, and no test, benchmark or fuzz target ever is.
include(GNUInstallDirs)

# Directories made by the install are rwxr-xr-x whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(kalvenor_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kalvenor)
set(kalvenor_compressed_dir ${CMAKE_BINARY_DIR}/compressed)

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp,
# so the package's bytes do not change from one build to the next).
function(kalvenor_gzip source output_name out_var)
    set(output ${kalvenor_compressed_dir}/${output_name})
    string(REGEX REPLACE "\\.gz$" "" uncompressed ${output})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${uncompressed}
        COMMAND gzip -9nf ${uncompressed}
        DEPENDS ${source}
        VERBATIM)
    set(${out_var} ${output} PARENT_SCOPE)
endfunction()

set(kalvenor_programs)
set(kalvenor_compressed)
foreach(program kalvenor kalvenor-cli kalvenor-acquire kalvenor-demo-device)
    if(TARGET ${program})
        list(APPEND kalvenor_programs ${program})
        kalvenor_gzip(${PROJECT_SOURCE_DIR}/docs/man/${program}.1 ${program}.1.gz page)
        list(APPEND kalvenor_compressed ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()
install(TARGETS ${kalvenor_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPack strips) also drops the compilers' version notes, as Debian's own
# packages do; the build id stays, for matching debugging symbols.
install(CODE "set(kalvenor_programs \"${kalvenor_programs}\")
    set(kalvenor_strip \"${CMAKE_STRIP}\")
    set(kalvenor_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP AND kalvenor_strip)
        foreach(program ${kalvenor_programs})
            execute_process(COMMAND ${kalvenor_strip} --remove-section=.comment --remove-section=.note
                "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${kalvenor_bindir}/${program}"
                COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()
]])

# bash-completion loads a command's completion from this folder the first time it is typed.
set(cli_completion ${PROJECT_SOURCE_DIR}/cli/completion/kalvenor-cli.bash)
if(TARGET kalvenor-cli AND EXISTS ${cli_completion})
    install(FILES ${cli_completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME kalvenor-cli)
endif()

# kalvenor-acquire runs as a service, one instance per plan (kalvenor-acquire@NAME polls by
# /etc/kalvenor/NAME.toml); its example plans are documentation, beside the copyright. The unit
# goes where Debian 12's systemd and debhelper put packaged units.
if(TARGET kalvenor-acquire)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/kalvenor-acquire@.service
        DESTINATION /lib/systemd/system)
    install(FILES
        ${PROJECT_SOURCE_DIR}/examples/meter-rtu.toml
        ${PROJECT_SOURCE_DIR}/examples/inverter-tcp.toml
        ${PROJECT_SOURCE_DIR}/examples/plc-rtu-tcp.toml
        DESTINATION ${kalvenor_doc_dir}/examples)
endif()

# A package without a Debian revision is native: its Debian changelog is changelog.gz.
kalvenor_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.gz changelog)
list(APPEND kalvenor_compressed ${changelog})
add_custom_target(kalvenor_compressed_docs ALL DEPENDS ${kalvenor_compressed})
install(FILES ${changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${kalvenor_doc_dir})

# The menu entry, its icons and the software centre's description belong to the window.
if(TARGET kalvenor)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/kalvenor.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/io.github.kalvenor.Kalvenor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
    set(icon_dir ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor)
    foreach(size 32 48 64 128 256)
        install(FILES ${PROJECT_SOURCE_DIR}/resources/kalvenor-${size}.png
            DESTINATION ${icon_dir}/${size}x${size}/apps RENAME kalvenor.png)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/resources/kalvenor.svg
        DESTINATION ${icon_dir}/scalable/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvenor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kalvenor developers")
set(CPACK_PACKAGE_CONTACT "Kalvenor developers <kalvenor@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU and TCP master for commissioning field devices")
set(CPACK_PACKAGE_DESCRIPTION [[
Kalvenor talks to Modbus devices as the master (client), over a serial line
with Modbus RTU framing or over TCP with Modbus TCP framing. Engineers use it
to commission a device, to check its register map, or to find out why a
device does not answer.

The window (kalvenor, German texts) reads holding and input registers into
tables in hex and decimal, writes single registers and runs of registers,
keeps a time-stamped log with hex dumps of every frame, and has a serial text
terminal, a port scan, clipboard copy and CSV export.

kalvenor-cli does the same and more from the command line and from scripts.
kalvenor-acquire polls many devices on many lines around the clock by a plan
file and writes their samples as JSON Lines; it runs as a systemd service,
one instance per plan. kalvenor-demo-device is a Modbus device on the local
machine (TCP and RTU on a pseudo-terminal) for trying them without hardware.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed programs lose their symbols and debugging information, whatever the build type.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kalvenor.example.org/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package is checked from the outside after the normal build; a sanitizer build's programs
# are not what anyone installs.
if(TARGET kalvenor AND NOT KALVENOR_SANITIZE)
    add_test(NAME package_check
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_check PROPERTIES LABELS package TIMEOUT 300)
endif()
