# rpm keeps the changelog in the package's header, in its own form: the entries of doc/changelog
# written the rpm way, so that the one changelog serves both packages.
#   zeroscrub (1.0.0) unstable; urgency=medium         * Sun Dec 20 2026 Name <mail> - 1.0.0-1
#     * An item,                                 ->    - An item,
#       wrapped.                                         wrapped.
#    -- Name <mail>  Sun, 20 Dec 2026 12:00:00 +0000
function(write_rpm_changelog debian_changelog release rpm_changelog)
    file(READ ${debian_changelog} text)
    # One list element a line: the text's own semicolons and brackets must not split or join
    # elements, so they travel as bytes that a changelog never holds.
    string(ASCII 1 open_bracket)
    string(ASCII 2 close_bracket)
    string(REPLACE "[" "${open_bracket}" text "${text}")
    string(REPLACE "]" "${close_bracket}" text "${text}")
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(rpm_text "")
    set(items "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
            set(version ${CMAKE_MATCH_1})
        elseif(line MATCHES "^  \\* (.+)$")
            string(APPEND items "- ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^    (.+)$")
            string(APPEND items "  ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
            string(APPEND rpm_text "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
                   "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${version}-${release}\n${items}\n")
            set(items "")
        elseif(NOT line STREQUAL "")
            message(FATAL_ERROR "${debian_changelog}: a line not in Debian's form: ${line}")
        endif()
    endforeach()
    string(REPLACE "${open_bracket}" "[" rpm_text "${rpm_text}")
    string(REPLACE "${close_bracket}" "]" rpm_text "${rpm_text}")
    file(WRITE ${rpm_changelog} "${rpm_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_changelog})
endfunction()
