# Builds the Debian package of the build tree BUILD into WORK and checks its name, its files
# with their modes, its documents, its desktop entry and the libraries it depends on: that it
# holds the modules MODULES (comma-separated file names), that the program links no library of
# the key-event layers, and that Depends covers what the program and every module link.
# cmake -D CPACK=... -D BUILD=... -D WORK=... -D VERSION=... -D NOT_DEPENDS=a,b -D MODULES=a.so,b.so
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
string(REPLACE "," ";" MODULES "${MODULES}")
foreach(module IN LISTS MODULES)
  list(APPEND want "-rw-r--r-- root/root ./usr/lib/keytick/${module}")
endforeach()
list(SORT want)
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

# Depends, as dpkg-shlibdeps computed it, names the package of every library the program and
# its module link, and none of NOT_DEPENDS.
run(depends dpkg-deb -f ${deb} Depends)
string(REGEX MATCHALL "(^|, )[^ ,]+" names "${depends}")
list(TRANSFORM names REPLACE "^, " "")
function(needed_by file out)
  run(dynamic readelf -d ${file})
  # Brackets would confuse CMake's lists.
  string(REGEX REPLACE "[][]" " " dynamic "${dynamic}")
  string(REGEX MATCHALL "Shared library:  [^ ]+" found "${dynamic}")
  list(TRANSFORM found REPLACE "^Shared library:  " "")
  if(found STREQUAL "")
    message(FATAL_ERROR "no shared libraries in ${file}:\n${dynamic}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
needed_by(${WORK}/root/usr/bin/keytick needed)
# The program loads the layers' libraries only with their modules, when a layer is chosen.
set(layer_libraries ${needed})
list(FILTER layer_libraries INCLUDE REGEX "^lib(systemd|xcb|X|wayland|xkbcommon)")
if(NOT layer_libraries STREQUAL "")
  message(FATAL_ERROR "keytick itself links ${layer_libraries}")
endif()
# Each module links its layer's library.
set(module_links keytick-x11.so libxcb.so.1 keytick-wayland.so libwayland-client.so.0
                 keytick-ei.so libei.so.1 keytick-gnome.so libsystemd.so.0)
foreach(module IN LISTS MODULES)
  needed_by(${WORK}/root/usr/lib/keytick/${module} links)
  list(FIND module_links ${module} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET module_links ${at} library)
    if(NOT library IN_LIST links)
      message(FATAL_ERROR "${module} does not link ${library}: ${links}")
    endif()
  endif()
  list(APPEND needed ${links})
endforeach()
list(REMOVE_DUPLICATES needed)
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
