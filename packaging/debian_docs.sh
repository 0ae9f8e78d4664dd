#!/bin/sh
# Puts the installed documents of a staging tree into the form Debian asks for: the manual page
# and the README gzipped, LICENSE as the machine-readable copyright file, CHANGELOG.md as the
# changelog of a native package (changelog.gz, in Debian's changelog format).
# Usage: debian_docs.sh PREFIX_DIR PACKAGE "NAME <ADDRESS>"
set -eu
prefix=$1 package=$2 maintainer=$3
doc=$prefix/share/doc/$package

gzip -9n "$prefix/share/man/man1/$package.1" "$doc/README.md"

{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: $package"
  echo
  echo "Files: *"
  sed -n 's/^Copyright (c) /Copyright: /p' "$doc/LICENSE"
  echo "License: Expat"
  # The text after the copyright line, indented, with "." for an empty line.
  sed '1,/^Copyright/d' "$doc/LICENSE" | sed '1{/^$/d;}; s/^$/./; s/^/ /'
} >"$doc/copyright"
rm "$doc/LICENSE"

# "## VERSION (YYYY-MM-DD)" starts an entry; "- " items become "* " items.
awk -v package="$package" -v maintainer="$maintainer" '
  function finish() { if (date != "") print "\n -- " maintainer "  " date }
  /^## / {
    finish()
    day = $3; gsub(/[()]/, "", day)
    command = "date -u -R -d " day
    if ((command | getline date) <= 0) { print "bad date: " $0 > "/dev/stderr"; exit 1 }
    close(command)
    if (NR > 1 && entries++) print ""
    print package " (" $2 ") unstable; urgency=medium\n"
    next
  }
  date == "" || /^$/ { next }
  /^- / { print "  * " substr($0, 3); next }
  { sub(/^ */, ""); print "    " $0 }
  END { finish() }
' "$doc/CHANGELOG.md" >"$doc/changelog"
rm "$doc/CHANGELOG.md"
gzip -9n "$doc/changelog"
