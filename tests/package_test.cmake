# Builds the Debian package of the build tree BUILD into WORK and checks its name, its files
# with their modes, its documents, its desktop entry and the libraries it depends on.
# cmake -D CPACK=... -D BUILD=... -D WORK=... -D VERSION=... -D NOT_DEPENDS=a,b
#       -P package_test.cmake
cmake_minimum_required(VERSION 3.25)
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: status ${status}\n${stdout}\n${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run(ignored ${CPACK} -G DEB -B ${WORK} --config ${BUILD}/CPackConfig.cmake)
run(arch dpkg --print-architecture)
set(deb ${WORK}/keytick_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK}/*.deb)
  message(FATAL_ERROR "no ${deb}; made: ${made}")
endif()

foreach(field Package Version)
  run(value dpkg-deb -f ${deb} ${field})
  set(${field} ${value})
endforeach()
if(NOT Package STREQUAL "keytick" OR NOT Version STREQUAL VERSION)
  message(FATAL_ERROR "package ${Package} version ${Version}")
endif()

# Every entry with its mode and owner; the manual page and the documents gzipped as Debian
# wants, LICENSE as the copyright file, the changelog in Debian's own name.
run(listing dpkg-deb -c ${deb})
string(REGEX REPLACE " +[0-9]+ [0-9-]+ [0-9:]+ " " " listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
list(FILTER listing EXCLUDE REGEX "^drwxr-xr-x root/root ")
list(SORT listing)
set(want "-rw-r--r-- root/root ./usr/share/applications/keytick.desktop"
         "-rw-r--r-- root/root ./usr/share/doc/keytick/README.md.gz"
         "-rw-r--r-- root/root ./usr/share/doc/keytick/changelog.gz"
         "-rw-r--r-- root/root ./usr/share/doc/keytick/copyright"
         "-rw-r--r-- root/root ./usr/share/man/man1/keytick.1.gz"
         "-rwxr-xr-x root/root ./usr/bin/keytick")
if(NOT listing STREQUAL want)
  list(JOIN listing "\n" got)
  message(FATAL_ERROR "the package holds (directories aside):\n${got}")
endif()

run(ignored dpkg-deb -x ${deb} ${WORK}/root)
set(doc ${WORK}/root/usr/share/doc/keytick)
run(ignored gzip -t ${WORK}/root/usr/share/man/man1/keytick.1.gz ${doc}/README.md.gz)
run(changelog gzip -dc ${doc}/changelog.gz)
if(NOT changelog MATCHES "^keytick \\(${VERSION}\\) unstable; urgency=medium\n")
  message(FATAL_ERROR "changelog.gz does not start with version ${VERSION}:\n${changelog}")
endif()
# The desktop entry names the packaged program, under the package's prefix.
file(STRINGS ${WORK}/root/usr/share/applications/keytick.desktop exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=/usr/bin/keytick")
  message(FATAL_ERROR "the desktop entry's ${exec}")
endif()
file(READ ${doc}/copyright copyright)
if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: [0-9]+ the keytick authors\nLicense: Expat\n")
  message(FATAL_ERROR "copyright:\n${copyright}")
endif()

# Depends, as dpkg-shlibdeps computed it, names the package of every library the program links,
# and none of NOT_DEPENDS.
run(depends dpkg-deb -f ${deb} Depends)
string(REGEX MATCHALL "(^|, )[^ ,]+" names "${depends}")
list(TRANSFORM names REPLACE "^, " "")
run(dynamic readelf -d ${WORK}/root/usr/bin/keytick)
# Brackets would confuse CMake's lists.
string(REGEX REPLACE "[][]" " " dynamic "${dynamic}")
string(REGEX MATCHALL "Shared library:  [^ ]+" needed "${dynamic}")
list(TRANSFORM needed REPLACE "^Shared library:  " "")
if(needed STREQUAL "")
  message(FATAL_ERROR "no shared libraries in:\n${dynamic}")
endif()
foreach(library IN LISTS needed)
  run(owners dpkg -S "*/${library}")
  string(REGEX MATCHALL "(^|\n)[^:\n]+:${arch}:" owners "${owners}")
  list(TRANSFORM owners REPLACE "^\n?([^:]+):.*" "\\1")
  set(found OFF)
  foreach(owner IN LISTS owners)
    if(owner IN_LIST names)
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "Depends names no package of ${library} (${owners}): ${depends}")
  endif()
endforeach()
string(REPLACE "," ";" NOT_DEPENDS "${NOT_DEPENDS}")
foreach(name IN LISTS NOT_DEPENDS)
  if(name IN_LIST names)
    message(FATAL_ERROR "Depends names ${name}: ${depends}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
