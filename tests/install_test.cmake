# Installs the build tree BUILD below DESTDIR=WORK/root with a prefix of its own, and checks that
# exactly the program, its modules (MODULES, comma-separated file names), its manual page, its
# documents and its desktop entry land there, that the entry names the installed program by its
# path without DESTDIR, and that the program runs.
# cmake -D BUILD=... -D WORK=... -D VERSION=... -D MODULES=a.so,b.so -P install_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(ENV{DESTDIR} ${WORK}/root)
set(prefix /opt/keytick-test)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(root ${WORK}/root${prefix})
file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT got)
set(want bin/keytick share/applications/keytick.desktop share/doc/keytick/CHANGELOG.md
         share/doc/keytick/LICENSE share/doc/keytick/README.md share/man/man1/keytick.1)
string(REPLACE "," ";" MODULES "${MODULES}")
foreach(module IN LISTS MODULES)
  list(APPEND want lib/keytick/${module})
endforeach()
list(SORT want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "installed: ${got}\nexpected: ${want}")
endif()

file(STRINGS ${root}/share/man/man1/keytick.1 title LIMIT_COUNT 1)
if(NOT title MATCHES "\"keytick ${VERSION}\"")
  message(FATAL_ERROR "the manual page does not name version ${VERSION}: ${title}")
endif()

# KWin offers fake input to the program whose path is the entry's Exec=.
file(READ ${root}/share/applications/keytick.desktop entry)
set(want_entry "[Desktop Entry]\nType=Application\nName=keytick\n"
               "Comment=Produce keyboard input at a fixed tick\nExec=${prefix}/bin/keytick\n"
               "NoDisplay=true\nTerminal=true\n"
               "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
string(JOIN "" want_entry ${want_entry})
if(NOT entry STREQUAL want_entry)
  message(FATAL_ERROR "the desktop entry:\n${entry}")
endif()

# A bad seed ends the real program at once with its report.
execute_process(COMMAND ${CMAKE_COMMAND} -E env INPUT_RANDOM_SEED=x ${root}/bin/keytick
                RESULT_VARIABLE status ERROR_VARIABLE report TIMEOUT 60)
if(NOT status EQUAL 2 OR NOT report MATCHES "^panic: INPUT_RANDOM_SEED ")
  message(FATAL_ERROR "the installed program gave status ${status}: ${report}")
endif()
file(REMOVE_RECURSE ${WORK})
