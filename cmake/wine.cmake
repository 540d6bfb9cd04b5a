# Wine for the tests of a Windows build (see mingw-w64-x86_64.cmake). Its first start lays the
# prefix, the Windows installation that it runs programs in, and takes many seconds: the build
# lays it once, before the first test program runs. For the tests, the fixture wine_server keeps
# a persistent wineserver up, so that each program starts in a fraction of a second instead of
# bringing Wine up all over again.

add_custom_command(OUTPUT ${ZEROSCRUB_WINE_PREFIX}/system.reg
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
    COMMENT "Laying the Wine prefix ${ZEROSCRUB_WINE_PREFIX}"
    VERBATIM)
add_custom_target(wine_prefix DEPENDS ${ZEROSCRUB_WINE_PREFIX}/system.reg)

# A server that outlived an earlier run, or lingers after the build's last program, would keep
# a persistent one from starting. The boot then starts the services of the prefix, which live as
# long as the server: started by a test, they would hold its output open, and ctest would wait
# for them as for the server itself, hence the output to /dev/null.
add_test(NAME wine_server_start COMMAND sh -c "${ZEROSCRUB_WINESERVER} -k; \
${ZEROSCRUB_WINESERVER} -p >/dev/null 2>&1 && ${ZEROSCRUB_WINE} wineboot >/dev/null 2>&1")
# A server already gone (a repeated run ends the fixture once a round) is no failure.
add_test(NAME wine_server_stop COMMAND sh -c "${ZEROSCRUB_WINESERVER} -k || true")
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server)
set_tests_properties(wine_server_start wine_server_stop PROPERTIES ENVIRONMENT "${ZEROSCRUB_WINE_ENV}")
