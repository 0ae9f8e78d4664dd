#include "text/yaml.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "text/quote.hpp"

namespace keytick::text {
namespace {

enum Mode { Ints, Texts };

// The entries as `"key"=value ...`, or "no document".
std::string entries(std::string_view yaml, Mode mode) {
  std::string out;
  auto add = [&](const std::string& key, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += quote(key) + "=" + value;
  };
  if (mode == Ints) {
    auto entries = readYamlInts(yaml);
    if (!entries) return "no document";
    for (const auto& [key, value] : *entries) add(key, std::to_string(value));
  } else {
    auto entries = readYamlTexts(yaml);
    if (!entries) return "no document";
    for (const auto& [key, value] : *entries) add(key, quote(value));
  }
  return out;
}

// The entries, or the error's message.
std::string decode(std::string_view yaml, Mode mode) {
  try {
    return entries(yaml, mode);
  } catch (const YamlError& error) {
    return error.what();
  }
}

struct Case {
  std::string_view yaml;
  Mode mode;
  std::string_view want;
};

// clang-format off
constexpr Case kCases[] = {
    // Documents and roots.
    {"a: 1\nb: 2\n", Ints, R"("a"=1 "b"=2)"},
    {"{a: 1, b: 2}", Ints, R"("a"=1 "b"=2)"},
    {"", Ints, "no document"},
    {"# only a comment\n", Ints, "no document"},
    {"\n  \n\n", Texts, "no document"},
    {"---\n", Ints, ""},  // an empty document is a null root, not a missing one
    {"~\n", Ints, ""},
    {"null", Texts, ""},
    {"NULL", Ints, ""},
    {"{}", Ints, ""},
    {"[a, b]\n", Ints, "yaml: line 1: the document must be a mapping, not a sequence"},
    {"\nhello\n", Texts, R"(yaml: line 2: the document must be a mapping, not the text "hello")"},
    {"'~'", Ints, R"(yaml: line 1: the document must be a mapping, not the text "~")"},  // quoted: not null
    // Only the first document counts; what follows is neither read nor validated.
    {"a: 1\n--- [\n", Ints, R"("a"=1)"},
    {"a: 1\n...\n%bad\n", Ints, R"("a"=1)"},
    {"--- {a: 1}\n--- {b: 2}\n", Ints, R"("a"=1)"},
    {"a: 1\n...\n\xff\n", Ints, R"("a"=1)"},  // not even its encoding
    {"a: 1\n--- \x01\n", Ints, R"("a"=1)"},
    {"\xef\xbb\xbf" "a: 1\n", Ints, R"("a"=1)"},  // a byte-order mark

    // Keys by their written text; the last value of a key written twice, at its first place.
    {"1: 4\ny: 1\non: 1\ntrue: 1\n0x10: 1\n1.0: 1\n", Ints,
     R"("1"=4 "y"=1 "on"=1 "true"=1 "0x10"=1 "1.0"=1)"},
    {"a: 2\nb: 1\na: 5\n", Ints, R"("a"=5 "b"=1)"},
    {"\"a\": 1\na: 2\n", Ints, R"("a"=2)"},  // quoting does not change the text
    // A key written again reuses the nodes of its earlier entry, unless an alias names them.
    {"a: &x 1\na: 2\nb: *x\n", Ints, R"("a"=2 "b"=1)"},
    {"a: 1\na: &y 2\nb: *y\n", Ints, R"("a"=2 "b"=2)"},
    {"a: !!str x\na: 3\n", Ints, R"("a"=3)"},
    {"a: [1]\na: 2\n", Ints, R"("a"=2)"},
    {"a: 1\na: [2]\n", Ints, R"(yaml: line 2: the value of "a" must be an integer, not a sequence)"},
    {"a: 123\nb: 4\na: 5\na: 67890\na: 6\n", Ints, R"("a"=6 "b"=4)"},  // shorter and longer texts
    {"&k a: 1\na: 2\n", Ints, R"("a"=2)"},
    {"a: xyz\nb: c\na: d\n", Texts, R"("a"="d" "b"="c")"},
    {"a: 3\nb: 1\na: !!str x\n", Ints,
     R"(yaml: line 3: the value of "a" must be an integer, not a value tagged !!str)"},
    {"~: 1\n", Ints, R"(""=1)"},
    {"'': 1\n? \n: 2\n", Ints, R"(""=2)"},  // an empty key and a null key are one text
    {"\"~\": 1\n", Ints, R"("~"=1)"},
    {"? |\n  xy\n: 1\n", Ints, R"("xy\n"=1)"},
    {"\"\\x01\\t\\\\\": 1\n", Ints, R"("\x01\t\\"=1)"},
    {"!!binary //8=: 1\n", Ints, R"("//8="=1)"},  // not the bytes it would decode to
    {"!!binary YQ==: 1\nYQ==: 2\n", Ints, R"("YQ=="=2)"},  // one key, tagged or not
    {"? [a]\n: 1\n", Ints, "yaml: line 1: a key must be text, not a sequence"},
    {"{? {a: 1} : 2}", Texts, "yaml: line 1: a key must be text, not a mapping"},

    // Integer forms (the forms themselves are in yaml_scalar_test.cpp).
    {"a: 0x10\nb: 1:30\nc: -2.9\nd: 1e3\n", Ints, R"("a"=16 "b"=90 "c"=-2 "d"=1000)"},
    {"{a: 1:30, b: 1:00:01}", Ints, R"("a"=90 "b"=3601)"},  // a colon inside a plain scalar in flow
    {"a: 9223372036854775807\nb: -9223372036854775808\nc: 0x7fffffffffffffff\n", Ints,
     R"("a"=9223372036854775807 "b"=-9223372036854775808 "c"=9223372036854775807)"},
    {"a: ~\nb: null\nc: Null\nd:\ne: !!null 5\n", Ints, R"("a"=0 "b"=0 "c"=0 "d"=0 "e"=0)"},
    {"a: !!int \"0x10\"\nb: !!float 5\nc: !!float '2.5'\n", Ints, R"("a"=16 "b"=5 "c"=2)"},
    {"a: 9223372036854775808\n", Ints,
     R"(yaml: line 1: the value of "a" does not fit a signed 64-bit integer: "9223372036854775808")"},
    {"a: 1e19\n", Ints, R"(yaml: line 1: the value of "a" does not fit a signed 64-bit integer: "1e19")"},
    {"a: .NaN\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not ".NaN")"},
    {"a: 1\nb: \"5\"\n", Ints, R"(yaml: line 2: the value of "b" must be an integer, not the quoted text "5")"},
    {"a: '5'\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the quoted text "5")"},
    {"a: |\n  5\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the quoted text "5\n")"},
    {"a: yes\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the boolean "yes")"},
    {"a: OFF\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the boolean "OFF")"},
    {"a: abc\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the text "abc")"},
    {"a: 09\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the text "09")"},  // not octal
    {"a: !!int 1.5\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not the text "1.5")"},
    {"a: !!str 5\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not a value tagged !!str)"},
    {"a: !thing 5\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not a value tagged !thing)"},
    {"a:\n  - 1\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not a sequence)"},
    {"a: {b: 1}\n", Ints, R"(yaml: line 1: the value of "a" must be an integer, not a mapping)"},
    // A long value is cut in the message.
    {"a: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", Ints,
     R"(yaml: line 1: the value of "a" must be an integer, not the text "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"...)"},

    // Texts.
    {"a: s\nb: 1\nc: y\nd: 0x10\ne: 2.50\n", Texts, R"("a"="s" "b"="1" "c"="y" "d"="0x10" "e"="2.50")"},
    {"a: ~\nb:\nc: \"~\"\nd: !!str\ne: ''\n", Texts, R"("a"="" "b"="" "c"="~" "d"="" "e"="")"},
    {"a: |\n  x\nb: >-\n  y\n  z\n", Texts, R"("a"="x\n" "b"="y z")"},
    {"a: !!binary YQ==\n", Texts, R"("a"="YQ==")"},  // its written text, not "a"
    {"!!binary YQ==: !!binary '@@'\n", Texts, R"("YQ=="="@@")"},  // nor need it be base64
    {"a: [s]\n", Texts, R"(yaml: line 1: the value of "a" must be text, not a sequence)"},
    {"a:\n  b: c\n", Texts, R"(yaml: line 1: the value of "a" must be text, not a mapping)"},

    // Anchors and aliases.
    {"a: &x 7\nb: *x\n", Ints, R"("a"=7 "b"=7)"},
    {"&k q: 1\n*k : 2\n", Ints, R"("q"=2)"},  // an aliased key is the same key
    {"a: &x 1\nb: &x 2\nc: *x\n", Ints, R"("a"=1 "b"=2 "c"=2)"},  // the latest anchor of a name
    {"a: 1\nb: *nope\n", Ints, R"(yaml: line 2: unknown anchor "nope")"},
    {"a: &a [*a]\n", Texts, R"(yaml: line 1: anchor "a" is used inside itself)"},  // a cycle

    // Merge keys: own keys win wherever they stand; within a list the earlier mapping wins; a
    // later merge key wins over an earlier one, as any key written twice.
    {"<<: {a: 1, b: 2}\nb: 3\n", Ints, R"("a"=1 "b"=3)"},
    {"b: 3\n<<: {a: 1, b: 2}\n", Ints, R"("a"=1 "b"=3)"},
    {"<<: [{a: 1}, {a: 2, c: 2}]\n", Ints, R"("a"=1 "c"=2)"},
    {"<<: {a: 1, b: 1}\n<<: {a: 2}\n", Ints, R"("a"=2 "b"=1)"},
    {"<<: [&m {a: 1}, {<<: *m, b: 2}]\n", Ints, R"("a"=1 "b"=2)"},  // through an alias, nested
    {"<<: {a: 1}\n\"<<\": 2\n", Ints, R"("a"=1 "<<"=2)"},  // a quoted << is a plain key
    {"<<: 1\n", Ints, "yaml: line 1: the merge key << takes a mapping or a sequence of mappings"},
    {"a: 1\n<<: [{b: 1}, 2]\n", Ints,
     "yaml: line 2: the merge key << takes a mapping or a sequence of mappings"},

    // libyaml's own faults, at the line where they are.
    {"a: 1\nb: 2\n- c\n", Ints, "yaml: line 3: did not find expected key"},
    {"a: 1\nb: 2\n c: 3\n", Ints, "yaml: line 3: mapping values are not allowed in this context"},
    {"a: 1\nb:\n- x\nc\n", Ints, "yaml: line 4: could not find expected ':'"},
    {"a: 1\nb: \"x\n\n", Texts, "yaml: line 2: found unexpected end of stream"},  // where the quote opens
    {"a: 1\nb: [1, 2\n", Ints, "yaml: line 3: did not find expected ',' or ']'"},
    {"\t- a\n", Ints, "yaml: line 1: found character that cannot start any token"},
    {"a: 1\nb: \xff\n", Texts, "yaml: line 2: invalid leading UTF-8 octet (0xff)"},
    {"a: 1\n\x01: 2\n", Ints, "yaml: line 2: control characters are not allowed (0x01)"},
    {"%YAML 2.0\n---\na: 1\n", Ints, "yaml: line 1: found incompatible YAML document"},
};
// clang-format on

TEST(Yaml, DecodesEntriesOrFails) {
  for (const Case& c : kCases) {
    EXPECT_EQ(decode(c.yaml, c.mode), c.want) << c.yaml;
  }
}

TEST(Yaml, EmptyViewHoldsNoDocument) { EXPECT_EQ(readYamlInts(std::string_view()), std::nullopt); }

// Keeps a NUL byte that a double-quoted escape writes, which C strings would cut.
TEST(Yaml, KeepsNulBytes) {
  auto entries = readYamlTexts("\"\\0\": \"a\\0b\"\n");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].first, std::string(1, '\0'));
  EXPECT_EQ((*entries)[0].second, std::string("a\0b", 3));
}

// Memory a hostile or large input may take: a reader that expands aliases or merges, or keeps
// every entry of a file that repeats its keys, needs many times more. The sanitizers' allocator
// holds freed memory back for reuse later, so their builds allow anything.
size_t memoryAllowedFor(const std::string& yaml) {
  if (KEYTICK_SANITIZED) return SIZE_MAX;
  return (size_t{64} << 20) + 2 * yaml.size();
}

// A field of /proc/self/status in bytes, such as "VmHWM" (the peak resident memory).
size_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// How far the peak resident memory of this process rose above its current size while run ran.
size_t peakGrowth(const std::function<void()>& run) {
  // Writing 5 resets the peak to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  size_t before = statusBytes("VmRSS");
  run();
  size_t peak = statusBytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// The hostile files end with their error, from the reader's own limits on depth and on merged
// entries, and without the memory that expanding them would take.
TEST(Yaml, HostileFilesStopAtTheLimitsWithAnError) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // Merge keys copy what they bring in: a mapping of 10 000 keys merged 100 000 times.
  std::string merges = "<<: [&m {";
  for (int i = 0; i < 10'000; ++i) merges += (i ? ", k" : "k") + std::to_string(i) + ": 1";
  merges += "}";
  for (int i = 0; i < 100'000; ++i) merges += ", *m";
  merges += "]\n";
  struct Hostile {
    std::string name, yaml;
    Mode mode;
    std::string error;
  } hostile[] = {
      // 10^26 entries if expanded; aliases share the nodes they name instead.
      {"laughs", laughs, Ints,
       R"(yaml: line 1: the value of "a" must be an integer, not a sequence)"},
      {"laughs as texts", laughs, Texts,
       R"(yaml: line 1: the value of "a" must be text, not a sequence)"},
      {"brackets", std::string(100'000, '['), Ints,
       "yaml: line 1: nesting deeper than 1000 levels"},
      {"mappings",
       [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "{a: ";
         return s;
       }(),
       Ints, "yaml: line 1: nesting deeper than 1000 levels"},
      {"indents",
       [] {
         std::string s;
         for (int i = 0; i < 1'200; ++i) s += std::string(i, ' ') + "a:\n";
         return s;
       }(),
       Ints, "yaml: line 1001: nesting deeper than 1000 levels"},
      {"merges", merges, Ints, "yaml: line 1: merge keys bring in more than 1000000 entries"},
  };
  for (const auto& h : hostile) {
    std::string got;
    size_t grew = peakGrowth([&] { got = decode(h.yaml, h.mode); });
    EXPECT_EQ(got, h.error) << h.name;
    EXPECT_LE(grew, memoryAllowedFor(h.yaml)) << h.name << ": peak resident memory grew by this";
  }
}

// A merge chain longer than any stack: each mapping merges the one before.
TEST(Yaml, LongMergeChainsNeedNoDeepStack) {
  std::string yaml = "<<: [&m0 {k: 1}";
  for (int i = 1; i < 100'000; ++i) {
    yaml += ", &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + "}";
  }
  yaml += "]\n";
  EXPECT_EQ(decode(yaml, Ints), R"("k"=1)");
}

// Ten megabytes of the densest entries there are, one short line each, repeating 26 keys: the
// reader keeps just those 26 with their last values. (How fast it is, make bench shows.)
TEST(Yaml, TenMegabytesOfRepeatedKeysKeepTheirLastValues) {
  std::string yaml;
  yaml.reserve(10'500'000);
  int i = 0;
  for (; yaml.size() < 10'000'000; ++i) {
    yaml += static_cast<char>('a' + i % 26);
    yaml += ": " + std::to_string(i % 1000) + "\n";
  }
  std::optional<YamlInts> entries;
  size_t grew = peakGrowth([&] { entries = readYamlInts(yaml); });
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 26u);
  for (int k = 0; k < 26; ++k) {
    // The last line written for the key 'a' + k.
    int last = i - 1 - ((i - 1 - k) % 26 + 26) % 26;
    EXPECT_EQ((*entries)[k],
              (std::pair<std::string, int64_t>(std::string(1, 'a' + k), last % 1000)));
  }
  EXPECT_LE(grew, memoryAllowedFor(yaml)) << "peak resident memory grew by this";
}

}  // namespace
}  // namespace keytick::text
