# make install: the programs, the static library, the public headers, the
# manual pages, a pkg-config file and a CMake package.  GNUInstallDirs gives
# the folders; CMAKE_INSTALL_PREFIX (or `cmake --install --prefix`) and
# DESTDIR are honoured.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

foreach(tool blockverify sigverify)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(TARGETS partkit EXPORT partkitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Public headers keep their place below include/, since they include each
# other as "partkit/<sub>/<sub>.h".  internal.h and partkit/common/ stay
# private.
foreach(sub hash signature directory device)
  if(EXISTS ${PROJECT_SOURCE_DIR}/partkit/${sub}/${sub}.h)
    install(FILES partkit/${sub}/${sub}.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/partkit/${sub})
  endif()
endforeach()

install(FILES man/blockverify.1 man/sigverify.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/partkit.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# CMake package: lib/cmake/partkit/partkit{Config,ConfigVersion,Targets}.cmake.
set(PARTKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/partkit)
install(EXPORT partkitTargets NAMESPACE partkit:: DESTINATION ${PARTKIT_CMAKE_DIR})
configure_package_config_file(cmake/partkitConfig.cmake.in
    ${PROJECT_BINARY_DIR}/partkitConfig.cmake
    INSTALL_DESTINATION ${PARTKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/partkitConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/partkitConfig.cmake
              ${PROJECT_BINARY_DIR}/partkitConfigVersion.cmake
        DESTINATION ${PARTKIT_CMAKE_DIR})

# pkg-config file.  Its prefix is the one the install really goes to, which
# `cmake --install --prefix` and CPack may set after configuring, so the file
# is written when installing, under a name of its own for each destination
# (installs into several prefixes may run at once).
function(partkit_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
partkit_pc_dir(PARTKIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
partkit_pc_dir(PARTKIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(PARTKIT_PC_PREFIX "@PARTKIT_PC_PREFIX@")
configure_file(cmake/partkit.pc.in ${PROJECT_BINARY_DIR}/partkit.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(PARTKIT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 pc_id \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(pc_dir \"${PROJECT_BINARY_DIR}/install-pc/\${pc_id}\")
  configure_file(\"${PROJECT_BINARY_DIR}/partkit.pc.in\" \"\${pc_dir}/partkit.pc\" @ONLY)
  file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE FILES \"\${pc_dir}/partkit.pc\")
  file(REMOVE_RECURSE \"\${pc_dir}\")
")
