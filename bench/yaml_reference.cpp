// The reference the benchmark measures keytick's start with a large weights file against: the
// least a reader of the file must do. It parses the file's events with libyaml and drops them,
// then writes one line to standard error and waits for SIGINT, so that its peak memory can be
// read while it still runs.
//
// Usage: keytick_yaml_reference FILE
#include <signal.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  // Blocked before anything else, so that an early SIGINT waits for sigwait below.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, nullptr);

  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 66;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 71;
  yaml_parser_set_input_file(&parser, file);
  for (bool end = false; !end;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return 65;
    end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  std::fclose(file);

  static const char kLine[] = "parsed\n";
  if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) return 74;
  int signal = 0;
  sigwait(&interrupt, &signal);
  return 0;
}
