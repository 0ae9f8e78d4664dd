#include "platform/key_events/module.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace keytick::platform {
namespace {

constexpr uid_t kOwner = 1000, kOther = 1001;

struct stat entry(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// Who could have put the module there, or could change it before keytick loads it.
TEST(ModuleRefusal, OnlyRootOrKeyticksOwnerCanHaveMadeTheFile) {
  struct Row {
    const char* what;
    struct stat file, folder;
    std::string refusal;
  } rows[] = {
      {"the build tree", entry(S_IFREG | 0755, kOwner), entry(S_IFDIR | 0755, kOwner), ""},
      {"installed", entry(S_IFREG | 0644, 0), entry(S_IFDIR | 0755, 0), ""},
      {"the owner's file in root's folder", entry(S_IFREG | 0644, kOwner), entry(S_IFDIR | 0755, 0),
       ""},
      // In a sticky folder others cannot rename or remove the owner's file.
      {"the owner's file in /tmp", entry(S_IFREG | 0644, kOwner), entry(S_IFDIR | 01777, 0), ""},
      {"another user's file in /tmp", entry(S_IFREG | 0644, kOther), entry(S_IFDIR | 01777, 0),
       "it belongs to user 1001, not to root or keytick's owner"},
      {"another user's file in the owner's folder", entry(S_IFREG | 0755, kOther),
       entry(S_IFDIR | 0755, kOwner), "it belongs to user 1001, not to root or keytick's owner"},
      {"a file others may write", entry(S_IFREG | 0666, kOwner), entry(S_IFDIR | 0755, kOwner),
       "others may write to it (mode 0666)"},
      {"a file the group may write", entry(S_IFREG | 0664, 0), entry(S_IFDIR | 0755, 0),
       "others may write to it (mode 0664)"},
      // Anyone who may write to the folder may put another file in the module's place.
      {"a folder others may write", entry(S_IFREG | 0644, kOwner), entry(S_IFDIR | 0777, kOwner),
       "others may write to its folder (mode 0777)"},
      {"a folder the group may write", entry(S_IFREG | 0644, kOwner), entry(S_IFDIR | 0775, kOwner),
       "others may write to its folder (mode 0775)"},
      // The folder's owner may remove anything in it, sticky or not.
      {"another user's sticky folder", entry(S_IFREG | 0644, kOwner),
       entry(S_IFDIR | 01777, kOther),
       "its folder belongs to user 1001, not to root or keytick's owner"},
      {"a FIFO", entry(S_IFIFO | 0644, kOwner), entry(S_IFDIR | 0755, kOwner),
       "not a regular file"},
      {"a device", entry(S_IFCHR | 0644, 0), entry(S_IFDIR | 0755, 0), "not a regular file"},
      {"a link", entry(S_IFLNK | 0777, kOwner), entry(S_IFDIR | 0755, kOwner),
       "not a regular file"},
      {"a folder", entry(S_IFDIR | 0755, kOwner), entry(S_IFDIR | 0755, kOwner),
       "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(moduleRefusal(row.file, row.folder, kOwner), row.refusal);
  }
}

// The ELF header of the unit tests' own binary: its class, byte order and machine are the ones a
// module must have.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

constexpr std::string_view kMark = "1.2.3 0123456789abcdef";

// A note of the given name, type and descriptor, each part aligned to 4 bytes.
std::string note(std::string_view name, uint32_t type, std::string_view desc) {
  auto padded = [](std::string_view part) {
    std::string text(part);
    text.resize((text.size() + 3) / 4 * 4, '\0');
    return text;
  };
  ElfW(Nhdr) header{static_cast<uint32_t>(name.size()), static_cast<uint32_t>(desc.size()), type};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + padded(name) +
         padded(desc);
}

// The smallest module there is, of this machine and marked kMark: its header, one loadable
// segment that is the whole file, and a note segment holding the build's identity of the
// system's loader and keytick's mark.
struct Image {
  ElfW(Ehdr) header{};
  ElfW(Phdr) load{}, notes{};
  std::string noteBytes;
  std::optional<size_t> length;  // cut short to this many bytes

  Image() {
    noteBytes = note(std::string_view("GNU", 4), NT_GNU_BUILD_ID, std::string(20, '\x5a')) +
                note(std::string_view("keytick", 8), 1, kMark);
    std::memcpy(header.e_ident, __ehdr_start.e_ident, EI_NIDENT);
    header.e_type = ET_DYN;
    header.e_machine = __ehdr_start.e_machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 2;
    notes.p_type = PT_NOTE;
    notes.p_offset = sizeof header + 2 * sizeof(ElfW(Phdr));
    notes.p_filesz = notes.p_memsz = noteBytes.size();
    notes.p_align = 4;
    load.p_type = PT_LOAD;
    load.p_filesz = load.p_memsz = notes.p_offset + noteBytes.size();
    load.p_align = 4096;
  }
  std::string bytes() const {
    std::string all(reinterpret_cast<const char*>(&header), sizeof header);
    all.append(reinterpret_cast<const char*>(&load), sizeof load);
    all.append(reinterpret_cast<const char*>(&notes), sizeof notes);
    all += noteBytes;
    if (length) all.resize(*length);
    return all;
  }
};

// What keytick's loader says of a file, before anything maps it.
TEST(ModuleImageRefusal, OnlyAWholeSharedObjectOfThisMachineWithThisBuildsMarkIsMapped) {
  Image whole;
  const size_t size = whole.bytes().size();
  struct Row {
    const char* what;
    std::function<void(Image&)> change;
    std::string refusal;
  } rows[] = {
      {"a module of this build", [](Image&) {}, ""},
      {"an empty file", [](Image& i) { i.length = 0; },
       "it is cut short: 0 bytes, where it needs at least 64"},
      {"cut short inside the header", [](Image& i) { i.length = 40; },
       "it is cut short: 40 bytes, where it needs at least 64"},
      {"cut short inside the program headers", [](Image& i) { i.length = 100; },
       "it is cut short: 100 bytes, where it needs at least 176"},
      // The system's loader maps the segment past the file's end: SIGBUS as it is touched.
      {"one byte short of its loadable segment", [&](Image& i) { i.length = size - 1; },
       "it is cut short: " + std::to_string(size - 1) + " bytes, where it needs at least " +
           std::to_string(size)},
      {"a segment that ends past any file",
       [](Image& i) { i.load.p_offset = UINT64_MAX - 1, i.load.p_filesz = 16; },
       "it is cut short: " + std::to_string(size) + " bytes, where it needs at least " +
           std::to_string(UINT64_MAX)},
      {"program headers that start past any file", [](Image& i) { i.header.e_phoff = UINT64_MAX; },
       "it is cut short: " + std::to_string(size) + " bytes, where it needs at least " +
           std::to_string(UINT64_MAX)},
      {"text", [](Image& i) { std::memcpy(i.header.e_ident, "text", 4); },
       "not a module: not an ELF file"},
      {"a few bytes of text", [](Image& i) { i.header.e_ident[0] = 'x', i.length = 3; },
       "not a module: not an ELF file"},
      {"another class",
       [](Image& i) {
         i.header.e_ident[EI_CLASS] =
             i.header.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
       },
       "not a module for this machine: an ELF file of another kind"},
      {"another byte order",
       [](Image& i) {
         i.header.e_ident[EI_DATA] =
             i.header.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
       },
       "not a module for this machine: an ELF file of another kind"},
      {"another machine", [](Image& i) { ++i.header.e_machine; },
       "not a module for this machine: an ELF file of another kind"},
      {"a program", [](Image& i) { i.header.e_type = ET_EXEC; },
       "not a module: not a shared object"},
      {"no program headers", [](Image& i) { i.header.e_phnum = 0; },
       "not a module: not the program headers of a shared object"},
      {"more program headers than keytick reads", [](Image& i) { i.header.e_phnum = 65; },
       "not a module: not the program headers of a shared object"},
      {"without keytick's note",
       [](Image& i) { i.noteBytes.replace(i.noteBytes.find("keytick"), 7, "keytock"); },
       "not a module of keytick: it carries no mark of a keytick build"},
      {"keytick's name on a note of another type",
       [](Image& i) { i.noteBytes[i.noteBytes.find("keytick") - 4] = 2; },
       "not a module of keytick: it carries no mark of a keytick build"},
      // A note whose sizes run past its segment is not read past it.
      {"a note longer than its segment",
       [](Image& i) {
         i.noteBytes.replace(4, 4, "\xff\xff\xff\x0f");
         i.noteBytes += std::string(64, '\0');
         i.notes.p_filesz = i.noteBytes.size();
         i.load.p_filesz += 64;
       },
       "not a module of keytick: it carries no mark of a keytick build"},
      {"another build's mark",
       [](Image& i) { i.noteBytes.replace(i.noteBytes.find("0123"), 4, "3210"); },
       "it is the module of another build of keytick 1.2.3"},
      {"another version's mark",
       [](Image& i) { i.noteBytes.replace(i.noteBytes.find("1.2.3"), 5, "1.3.0"); },
       "it is the module of keytick 1.3.0, not of this keytick 1.2.3"},
      // Another build's text on one line.
      {"a mark with a control character",
       [](Image& i) { i.noteBytes.replace(i.noteBytes.find("1.2.3 "), 6, "1.2.3\n"); },
       "it is the module of keytick \"1.2.3\\n0123456789abcdef\", not of this keytick 1.2.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Image image;
    row.change(image);
    std::string bytes = image.bytes();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), std::fclose);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    ASSERT_EQ(std::fflush(file.get()), 0);
    EXPECT_EQ(moduleImageRefusal(fileno(file.get()), static_cast<off_t>(bytes.size()), kMark),
              row.refusal);
  }
}

}  // namespace
}  // namespace keytick::platform
