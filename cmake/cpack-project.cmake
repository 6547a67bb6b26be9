# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE), before it runs
# the install rules in its own process: the zsh completion goes where that
# family's zsh looks (cmake/completions.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(ENV{YORLIX_PACKAGE_ZSH_COMPLETION_DIR} share/zsh/vendor-completions)
else()
  set(ENV{YORLIX_PACKAGE_ZSH_COMPLETION_DIR} share/zsh/site-functions)
endif()
