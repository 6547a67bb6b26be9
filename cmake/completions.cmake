# zsh and fish completion, beside the bash one installed by packaging.cmake.
#
# zsh looks in share/zsh/site-functions under /usr/local and on most systems;
# Debian's zsh keeps that folder for the local administrator and reads the
# packages' completion from share/zsh/vendor-completions instead. The .deb
# therefore puts the file there (cmake/cpack-project.cmake chooses it at
# packaging time) and everything else, make install, the RPM and the
# tarballs, under site-functions.
set(YORLIX_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
  CACHE STRING "Where make install puts the zsh completion, below the prefix")
install(CODE "
  if(DEFINED ENV{YORLIX_PACKAGE_ZSH_COMPLETION_DIR})
    set(_yorlix_zsh_dir \"\$ENV{YORLIX_PACKAGE_ZSH_COMPLETION_DIR}\")
  else()
    set(_yorlix_zsh_dir \"${YORLIX_ZSH_COMPLETION_DIR}\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_yorlix_zsh_dir}\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"${CMAKE_CURRENT_SOURCE_DIR}/completions/_yorlix-apm-agent\")
")
# fish reads share/fish/vendor_completions.d below every folder of
# XDG_DATA_DIRS, /usr/local/share and /usr/share included.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completions/yorlix-apm-agent.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
