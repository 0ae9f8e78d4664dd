# Builds the Debian package of the build tree BUILD into WORK and checks its name, its files
# with their modes, its documents and the libraries it depends on.
# cmake -D CPACK=... -D BUILD=... -D WORK=... -D VERSION=... -D DEPENDS=a,b -D NOT_DEPENDS=c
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
set(want "-rw-r--r-- root/root ./usr/share/doc/keytick/README.md.gz"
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
file(READ ${doc}/copyright copyright)
if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: [0-9]+ the keytick authors\nLicense: Expat\n")
  message(FATAL_ERROR "copyright:\n${copyright}")
endif()

# Depends as dpkg-shlibdeps computed it from the libraries the program links.
run(depends dpkg-deb -f ${deb} Depends)
string(REGEX MATCHALL "[a-z0-9][a-z0-9.+-]+( \\([^)]*\\))?" names "${depends}")
list(TRANSFORM names REPLACE " .*" "")
string(REPLACE "," ";" DEPENDS "${DEPENDS}")
string(REPLACE "," ";" NOT_DEPENDS "${NOT_DEPENDS}")
foreach(name IN LISTS DEPENDS)
  if(NOT name IN_LIST names)
    message(FATAL_ERROR "Depends lacks ${name}: ${depends}")
  endif()
endforeach()
foreach(name IN LISTS NOT_DEPENDS)
  if(name IN_LIST names)
    message(FATAL_ERROR "Depends names ${name}: ${depends}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
