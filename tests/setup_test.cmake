# scripts/setup.sh where it cannot install: a Linux without dpkg-query, and a Mac without
# Homebrew, each told in one line what to install (never Debian's package names elsewhere), exit
# status 0; and a Mac with Homebrew, where it installs through brew only the formulae missing.
# cmake -D SETUP=scripts/setup.sh -D BASH=... -D WORK=... -P setup_test.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/nothing ${WORK}/brew)
set(failures "")

# setup.sh with PATH holding only folder, the environment otherwise empty but for more.
function(setup mode folder)
  execute_process(COMMAND env -i PATH=${folder} ${ARGN} ${BASH} ${SETUP} ${mode}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_one_line what pattern)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^setup: [^\n]*\n$" OR NOT out MATCHES "${pattern}")
    set(failures "${failures}${what}: status ${status}, said:\n${out}\n" PARENT_SCOPE)
  endif()
endfunction()

foreach(mode run test fuzz package bench)
  setup(${mode} ${WORK}/nothing)
  # Debian's names end in -dev, or are the Debian packages of the compositors' drivers.
  if(out MATCHES "-dev|libgl1|libegl|xvfb|groff-base|linux-perf")
    set(failures "${failures}${mode} without dpkg-query named Debian's packages:\n${out}\n")
  endif()
  expect_one_line("${mode} without dpkg-query"
                  "not a Debian system; install these yourself: cmake, make, .*libyaml")
endforeach()

setup(test ${WORK}/nothing OSTYPE=darwin22)
expect_one_line("a Mac without Homebrew"
                "no Homebrew; install it, or these yourself: cmake pkg-config libyaml googletest")

# A brew that has cmake already and records what it is asked to install.
file(WRITE ${WORK}/brew/brew "#!${BASH}
case \"$1\" in
  list) [ \"$4\" = cmake ] ;;
  install) shift; echo \"$*\" >> ${WORK}/installed ;;
esac
")
file(CHMOD ${WORK}/brew/brew PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
setup(test ${WORK}/brew OSTYPE=darwin22)
expect_one_line("a Mac with Homebrew" "installing pkg-config libyaml googletest")
set(installed "nothing")
if(EXISTS ${WORK}/installed)
  file(READ ${WORK}/installed installed)
endif()
if(NOT installed STREQUAL "pkg-config libyaml googletest\n")
  set(failures "${failures}brew was asked to install: ${installed}\n")
endif()

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
