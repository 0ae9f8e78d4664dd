#include "platform/key_events/module.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace keytick::platform
