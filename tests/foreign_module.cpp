// A library that is not keytick's module, as another user might leave one beside it: as it is
// loaded, it leaves a trace at KEYTICK_TEST_TRACE, which shows whether any of its code ran.
// Built as it is, without keytick's build mark, and again carrying this build's mark.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveTrace() {
  const char* path = getenv("KEYTICK_TEST_TRACE");
  if (path != nullptr) close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}
