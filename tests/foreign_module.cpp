// A module that is not keytick's, as another user might leave one beside it: as it is loaded,
// before anything of keytick's could check it, it leaves a mark at KEYTICK_TEST_MARK.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark() {
  const char* path = getenv("KEYTICK_TEST_MARK");
  if (path != nullptr) close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}
