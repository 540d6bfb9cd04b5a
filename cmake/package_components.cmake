# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE): the components each one
# holds. Unspecified is that of each install() that names none.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL Unspecified debian_docs debian_zsh)
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_COMPONENTS_ALL Unspecified zsh_site_functions rpm_licence)
endif()
