#include "text/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "text/quote.hpp"
#include "text/yaml_scalar.hpp"

namespace keytick::text {
namespace {

// Bounds that keep hostile files cheap. Aliases share the node they name and are never copied,
// except that a merge key copies the entries it brings in; those copies are counted.
constexpr size_t kMaxDepth = 1000;
constexpr size_t kMaxMergedEntries = 1'000'000;

[[noreturn]] void fail(size_t line, const std::string& message) {
  throw YamlError("yaml: line " + std::to_string(line) + ": " + message);
}

// text quoted for a message, cut after 40 bytes.
std::string shown(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return quote(text);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return quote(text.substr(0, cut)) + "...";
}

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};

struct EventDeleter {
  void operator()(yaml_event_t* event) const {
    yaml_event_delete(event);
    delete event;
  }
};

// Thrown instead of the YamlError for an encoding fault found while reading ahead.
struct EncodingAhead {};

// Whether text holds a line that starts with "---" or "...", so that a document may end in it.
bool hasDocumentMarker(std::string_view text) {
  if (text.starts_with("---") || text.starts_with("...")) return true;
  for (std::string_view marker : {"\n---", "\n...", "\r---", "\r..."}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// libyaml's events over a byte buffer, one at a time.
class Events {
 public:
  // libyaml checks the encoding of everything it has been handed, up to 16 KiB past what it
  // parses. Handed one byte at a time it checks just what it needs: slower, but it does not
  // reject a file for what follows the first document.
  enum Pace { Ahead, Exact };

  Events(std::string_view bytes, Pace pace)
      : bytes_(bytes), left_(bytes), pace_(pace), event_(new yaml_event_t{}) {
    auto parser = std::make_unique<yaml_parser_t>();
    // A failed initialisation frees what it took, so the parser is owned only afterwards.
    if (yaml_parser_initialize(parser.get()) == 0) throw YamlError("yaml: out of memory");
    parser_.reset(parser.release());
    yaml_parser_set_input(parser_.get(), &Events::read, this);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The next event, valid until the next call.
  const yaml_event_t& next() {
    yaml_event_delete(event_.get());
    if (yaml_parser_parse(parser_.get(), event_.get()) == 0) failParse();
    return *event_;
  }

 private:
  [[noreturn]] void failParse() const {
    const yaml_parser_t& p = *parser_;
    if (p.error == YAML_MEMORY_ERROR) throw YamlError("yaml: out of memory");
    std::string problem = p.problem != nullptr ? p.problem : "cannot be parsed";
    if (p.error == YAML_READER_ERROR) {
      // The reader knows only the byte offset of what it rejects.
      std::string_view before = bytes_.substr(0, p.problem_offset);
      if (pace_ == Ahead && hasDocumentMarker(before)) throw EncodingAhead{};
      auto line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
      if (p.problem_value >= 0) {
        char value[16];
        std::snprintf(value, sizeof value, " (0x%02x)", static_cast<unsigned>(p.problem_value));
        problem += value;
      }
      fail(line, problem);
    }
    // A scanner error's context is where the unfinished token starts (an unclosed quote, a
    // key without its colon), which is where the fault is; the problem mark is past it.
    if (p.error == YAML_SCANNER_ERROR && p.context != nullptr)
      fail(p.context_mark.line + 1, problem);
    fail(p.problem_mark.line + 1, problem);
  }

  static int read(void* data, unsigned char* buffer, size_t size, size_t* length) {
    auto* events = static_cast<Events*>(data);
    size_t n = std::min(events->left_.size(), events->pace_ == Exact ? 1 : size);
    if (n > 0) std::memcpy(buffer, events->left_.data(), n);  // an empty view may hold no data
    events->left_.remove_prefix(n);
    *length = n;
    return 1;
  }

  std::string_view bytes_;
  std::string_view left_;  // not yet handed to libyaml
  Pace pace_;
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser_;
  std::unique_ptr<yaml_event_t, EventDeleter> event_;
};

enum class Kind : uint8_t { Scalar, Sequence, Mapping };

// The explicit tag of a node; "!" (non-specific) counts as Str.
enum class Tag : uint8_t { None, Str, Int, Float, Bool, Null, Merge, Other };

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Tag tagOf(std::string_view tag) {
  if (tag == "!") return Tag::Str;
  if (!tag.starts_with(kCoreTag)) return Tag::Other;
  std::string_view name = tag.substr(kCoreTag.size());
  if (name == "str") return Tag::Str;
  if (name == "int") return Tag::Int;
  if (name == "float") return Tag::Float;
  if (name == "bool") return Tag::Bool;
  if (name == "null") return Tag::Null;
  if (name == "merge") return Tag::Merge;
  return Tag::Other;
}

struct Node {
  Kind kind = Kind::Scalar;
  Tag tag = Tag::None;
  bool plain = false;  // a scalar written without quotes or block indicator
  bool open = false;   // a collection whose end is still to come
  bool anchored = false;
  uint32_t line = 0;
  size_t begin = 0;  // a scalar's text in Document::text_; a collection's index in children_
  size_t size = 0;
};

// One entry of a mapping: the nodes of its key and value.
struct Entry {
  size_t key;
  size_t value;
};

// The nodes of a document in chunks of a fixed size: an id finds its node with a shift and a
// mask, and growing never moves a node. (A deque does the same with dearer arithmetic, which a
// file of millions of nodes pays at every one.)
class NodeArena {
 public:
  Node& operator[](size_t id) { return chunks_[id >> kShift][id & kMask]; }
  const Node& operator[](size_t id) const { return chunks_[id >> kShift][id & kMask]; }
  size_t size() const { return size_; }
  void push_back(const Node& node) {
    if ((size_ >> kShift) == chunks_.size()) chunks_.push_back(std::make_unique<Node[]>(kChunk));
    (*this)[size_++] = node;
  }
  // Drops the last n nodes.
  void shrink(size_t n) { size_ -= n; }

 private:
  static constexpr size_t kShift = 10;
  static constexpr size_t kChunk = size_t{1} << kShift;
  static constexpr size_t kMask = kChunk - 1;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t size_ = 0;
};

// Hashes std::string and std::string_view alike, so that a map keyed by strings can be searched
// with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The nodes of one document, in an arena; aliases are the ids of the nodes they name.
class Document {
 public:
  // Reads the first document; false when the bytes hold none.
  bool read(std::string_view bytes);

  // The entries of the root mapping with merge keys applied; none for a null root.
  const std::vector<Entry>& rootEntries();

  std::string keyText(size_t id) const;
  int64_t integer(const Entry& entry, std::string_view key) const;
  std::string text(const Entry& entry, std::string_view key) const;

 private:
  struct Frame {
    size_t node;
    std::vector<size_t> kids;
  };

  // A root key written again, its text held at the end of text_, while its value is awaited.
  struct Repeat {
    size_t at = 0;  // the place of its entry in the root's kids
    uint32_t line = 0;
    bool plain = false;
    size_t begin = 0, size = 0;
  };

  bool repeatsRootKey(const Frame& root, const yaml_event_t& e, uint32_t line, Repeat* repeat);
  void replaceRootValue(const Frame& root, const Repeat& repeat, const yaml_event_t& e,
                        uint32_t line);

  bool read(std::string_view bytes, Events::Pace pace);
  size_t add(Kind kind, const yaml_char_t* tag, uint32_t line);
  void anchor(const yaml_char_t* name, size_t id);
  void settleRootEntry(std::vector<size_t>* kids);
  void moveNode(size_t from, size_t to);
  std::string_view raw(const Node& node) const {
    return std::string_view(text_).substr(node.begin, node.size);
  }
  bool isNull(const Node& node) const;
  bool isMergeKey(size_t id) const;
  std::string scalarText(size_t id) const;
  std::string tagName(size_t id) const;
  const std::vector<Entry>& merged(size_t mapping);
  std::vector<size_t> mergeSources(size_t mapping) const;
  std::vector<Entry> combine(size_t mapping, const std::vector<size_t>& sources);

  const std::vector<size_t>& kids(size_t id) const { return children_[nodes_[id].begin]; }

  NodeArena nodes_;
  // The children of each collection; a mapping's are key, value, key, value...
  std::vector<std::vector<size_t>> children_;
  std::string text_;
  std::unordered_map<std::string, size_t> anchors_;
  std::unordered_map<size_t, std::string> tags_;  // the tag as written, of nodes that have one
  std::unordered_map<size_t, std::vector<Entry>> merged_;
  size_t copied_ = 0;  // entries brought in by merge keys
  size_t root_ = 0;
  // The root's own keys, at their place in it.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> rootKeys_;
  std::vector<Entry> none_;
};

size_t Document::add(Kind kind, const yaml_char_t* tag, uint32_t line) {
  Node node;
  node.kind = kind;
  node.line = line;
  if (tag != nullptr) {
    std::string written = reinterpret_cast<const char*>(tag);
    node.tag = tagOf(written);
    tags_[nodes_.size()] = std::move(written);
  }
  nodes_.push_back(node);
  return nodes_.size() - 1;
}

void Document::anchor(const yaml_char_t* name, size_t id) {
  if (name == nullptr) return;
  anchors_[reinterpret_cast<const char*>(name)] = id;
  nodes_[id].anchored = true;
}

void Document::moveNode(size_t from, size_t to) {
  // Only a node with a tag has one in tags_; most have none, and then the map is not searched.
  if (nodes_[to].tag != Tag::None) tags_.erase(to);
  if (nodes_[from].tag != Tag::None) {
    auto tag = tags_.extract(from);
    tag.key() = to;
    tags_.insert(std::move(tag));
  }
  nodes_[to] = nodes_[from];
}

// A root key written again takes the place of its earlier entry at once, and its nodes the
// place of the earlier ones when nothing else can refer to those. So a long file that repeats
// a few keys holds just those few. Merges are left to combine.
void Document::settleRootEntry(std::vector<size_t>* kids) {
  size_t n = kids->size();
  size_t key = (*kids)[n - 2];
  size_t value = (*kids)[n - 1];
  const Node& node = nodes_[key];
  if (node.kind != Kind::Scalar || isMergeKey(key)) return;
  // Looked up by its text in place: a key is new only a few times in a long file.
  std::string_view text = isNull(node) ? std::string_view() : raw(node);
  auto it = rootKeys_.find(text);
  if (it == rootKeys_.end()) {
    rootKeys_.emplace(text, n - 2);
    return;
  }
  size_t oldKey = (*kids)[it->second];
  size_t oldValue = (*kids)[it->second + 1];
  kids->resize(n - 2);
  bool last = key + 2 == nodes_.size() && value + 1 == nodes_.size();
  if (last && !nodes_[key].anchored && !nodes_[value].anchored && !nodes_[oldKey].anchored &&
      !nodes_[oldValue].anchored) {
    moveNode(key, oldKey);
    moveNode(value, oldValue);
    nodes_.shrink(2);
    return;
  }
  (*kids)[it->second] = key;
  (*kids)[it->second + 1] = value;
}

// A plain scalar key, untagged and without anchor, of the root mapping that was written before,
// as long as nothing refers to the earlier entry's nodes: when its value is a scalar too, the
// pair needs no nodes of its own (replaceRootValue).
bool Document::repeatsRootKey(const Frame& root, const yaml_event_t& e, uint32_t line,
                              Repeat* repeat) {
  const auto& scalar = e.data.scalar;
  if (nodes_[root.node].kind != Kind::Mapping || root.kids.size() % 2 != 0 ||
      scalar.tag != nullptr || scalar.anchor != nullptr) {
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (plain && text == "<<") return false;
  auto it = rootKeys_.find(plain && isYamlNull(text) ? std::string_view() : text);
  if (it == rootKeys_.end() || nodes_[root.kids[it->second]].anchored ||
      nodes_[root.kids[it->second + 1]].anchored) {
    return false;
  }
  *repeat = {it->second, line, plain, text_.size(), text.size()};
  text_.append(text);
  return true;
}

// The scalar value of a repeated root key takes the earlier value's node, and its text the
// earlier text's place when it fits; the earlier key keeps its node, now at the new line.
void Document::replaceRootValue(const Frame& root, const Repeat& repeat, const yaml_event_t& e,
                                uint32_t line) {
  const auto& scalar = e.data.scalar;
  text_.resize(repeat.begin);  // the key's text, no longer needed
  nodes_[root.kids[repeat.at]].line = repeat.line;
  size_t id = root.kids[repeat.at + 1];
  Node& value = nodes_[id];
  if (value.tag != Tag::None) tags_.erase(id);
  Node fresh;
  fresh.line = line;
  fresh.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (scalar.tag != nullptr) {
    std::string written = reinterpret_cast<const char*>(scalar.tag);
    fresh.tag = tagOf(written);
    tags_[id] = std::move(written);
  }
  fresh.size = scalar.length;
  if (value.kind == Kind::Scalar && scalar.length <= value.size) {
    fresh.begin = value.begin;
    std::memcpy(&text_[fresh.begin], scalar.value, scalar.length);
  } else {
    fresh.begin = text_.size();
    text_.append(reinterpret_cast<const char*>(scalar.value), scalar.length);
  }
  value = fresh;
}

bool Document::read(std::string_view bytes) {
  try {
    return read(bytes, Events::Ahead);
  } catch (const EncodingAhead&) {
    *this = Document();
    return read(bytes, Events::Exact);
  }
}

bool Document::read(std::string_view bytes, Events::Pace pace) {
  Events events(bytes, pace);
  text_.reserve(bytes.size());  // what the scalars of a UTF-8 source can hold at most
  events.next();                // the stream's start
  if (events.next().type == YAML_STREAM_END_EVENT) return false;
  std::vector<Frame> open;
  Repeat repeat;
  bool repeating = false;
  for (;;) {
    const yaml_event_t& e = events.next();
    auto line = static_cast<uint32_t>(std::min<size_t>(e.start_mark.line + 1, UINT32_MAX));
    if (open.size() == 1) {
      // Long files repeat a few root keys over and over: each repeat of a key with a scalar
      // value replaces the earlier one in place, so that the file is held by those few.
      Frame& root = open.back();
      if (repeating && e.type == YAML_SCALAR_EVENT && e.data.scalar.anchor == nullptr) {
        replaceRootValue(root, repeat, e, line);
        repeating = false;
        continue;
      }
      if (repeating) {
        // A collection, an alias or an anchored scalar: the key gets the node it would have had.
        Node key;
        key.line = repeat.line;
        key.plain = repeat.plain;
        key.begin = repeat.begin;
        key.size = repeat.size;
        nodes_.push_back(key);
        root.kids.push_back(nodes_.size() - 1);
        repeating = false;
      } else if (e.type == YAML_SCALAR_EVENT && repeatsRootKey(root, e, line, &repeat)) {
        repeating = true;
        continue;
      }
    }
    size_t id;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = e.data.scalar;
        id = add(Kind::Scalar, scalar.tag, line);
        Node& node = nodes_[id];
        node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.begin = text_.size();
        node.size = scalar.length;
        text_.append(reinterpret_cast<const char*>(scalar.value), scalar.length);
        anchor(scalar.anchor, id);
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) fail(line, "unknown anchor " + shown(name));
        // Refusing cycles keeps the nodes a tree with shared branches.
        if (nodes_[it->second].open) fail(line, "anchor " + shown(name) + " is used inside itself");
        id = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() == kMaxDepth) {
          fail(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        id = add(sequence ? Kind::Sequence : Kind::Mapping,
                 sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag, line);
        nodes_[id].open = true;
        anchor(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, id);
        open.push_back({id, {}});
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(open.back());
        open.pop_back();
        id = frame.node;
        Node& node = nodes_[id];
        node.open = false;
        node.begin = children_.size();
        children_.push_back(std::move(frame.kids));
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        return true;
      default:
        continue;
    }
    if (open.empty()) {
      root_ = id;
    } else {
      Frame& parent = open.back();
      parent.kids.push_back(id);
      if (open.size() == 1 && parent.kids.size() % 2 == 0 &&
          nodes_[parent.node].kind == Kind::Mapping) {
        settleRootEntry(&parent.kids);
      }
    }
  }
}

bool Document::isNull(const Node& node) const {
  if (node.kind != Kind::Scalar) return false;
  if (node.tag == Tag::Null) return true;
  return node.tag == Tag::None && node.plain && isYamlNull(raw(node));
}

bool Document::isMergeKey(size_t id) const {
  const Node& node = nodes_[id];
  if (node.kind != Kind::Scalar) return false;
  return node.tag == Tag::Merge || (node.tag == Tag::None && node.plain && raw(node) == "<<");
}

// Its written text whatever its tag, !!binary included; "" for null.
std::string Document::scalarText(size_t id) const {
  const Node& node = nodes_[id];
  if (isNull(node)) return "";
  return std::string(raw(node));
}

std::string Document::tagName(size_t id) const {
  std::string tag = tags_.at(id);
  if (tag.starts_with(kCoreTag)) return "!!" + tag.substr(kCoreTag.size());
  return tag;
}

std::string Document::keyText(size_t id) const {
  const Node& node = nodes_[id];
  if (node.kind == Kind::Sequence) fail(node.line, "a key must be text, not a sequence");
  if (node.kind == Kind::Mapping) fail(node.line, "a key must be text, not a mapping");
  return scalarText(id);
}

const std::vector<Entry>& Document::rootEntries() {
  const Node& root = nodes_[root_];
  switch (root.kind) {
    case Kind::Sequence:
      fail(root.line, "the document must be a mapping, not a sequence");
    case Kind::Scalar:
      if (isNull(root)) return none_;
      fail(root.line, "the document must be a mapping, not the text " + shown(raw(root)));
    case Kind::Mapping:
      break;
  }
  return merged(root_);
}

// The mappings that the merge keys of mapping bring in, in the order in which each overrides
// the ones before: later merge keys win over earlier ones, and within one merge key's
// sequence the earlier mapping wins.
std::vector<size_t> Document::mergeSources(size_t mapping) const {
  const std::vector<size_t>& entries = kids(mapping);
  std::vector<size_t> sources;
  for (size_t i = 0; i < entries.size(); i += 2) {
    if (!isMergeKey(entries[i])) continue;
    size_t value = entries[i + 1];
    auto wrong = [&] {
      fail(nodes_[entries[i]].line, "the merge key << takes a mapping or a sequence of mappings");
    };
    if (nodes_[value].kind == Kind::Mapping) {
      sources.push_back(value);
    } else if (nodes_[value].kind == Kind::Sequence) {
      const std::vector<size_t>& items = kids(value);
      for (auto item = items.rbegin(); item != items.rend(); ++item) {
        if (nodes_[*item].kind != Kind::Mapping) wrong();
        sources.push_back(*item);
      }
    } else {
      wrong();
    }
  }
  return sources;
}

std::vector<Entry> Document::combine(size_t mapping, const std::vector<size_t>& sources) {
  const Node& node = nodes_[mapping];
  std::vector<Entry> out;
  std::unordered_map<std::string, size_t> at;
  auto put = [&](const Entry& entry) {
    auto [it, fresh] = at.try_emplace(keyText(entry.key), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (size_t source : sources) {
    const std::vector<Entry>& entries = merged_.at(source);
    copied_ += entries.size();
    if (copied_ > kMaxMergedEntries) {
      fail(node.line,
           "merge keys bring in more than " + std::to_string(kMaxMergedEntries) + " entries");
    }
    for (const Entry& entry : entries) put(entry);
  }
  // The mapping's own keys win over merged ones wherever they stand.
  const std::vector<size_t>& own = kids(mapping);
  for (size_t i = 0; i < own.size(); i += 2) {
    if (!isMergeKey(own[i])) put({own[i], own[i + 1]});
  }
  return out;
}

// Merged mappings can chain through aliases to any length, so the chain is walked with a
// stack of its own instead of by recursion.
const std::vector<Entry>& Document::merged(size_t mapping) {
  std::vector<size_t> todo{mapping};
  while (!todo.empty()) {
    size_t m = todo.back();
    if (merged_.contains(m)) {
      todo.pop_back();
      continue;
    }
    std::vector<size_t> sources = mergeSources(m);
    bool ready = true;
    for (size_t source : sources) {
      if (!merged_.contains(source)) {
        todo.push_back(source);
        ready = false;
      }
    }
    if (ready) {
      std::vector<Entry> entries = combine(m, sources);
      merged_.emplace(m, std::move(entries));
      todo.pop_back();
    }
  }
  return merged_.at(mapping);
}

int64_t Document::integer(const Entry& entry, std::string_view key) const {
  const Node& node = nodes_[entry.value];
  size_t line = nodes_[entry.key].line;
  std::string what = "the value of " + shown(key);
  if (node.kind == Kind::Sequence) fail(line, what + " must be an integer, not a sequence");
  if (node.kind == Kind::Mapping) fail(line, what + " must be an integer, not a mapping");
  std::string_view text = raw(node);
  YamlNumber number;
  switch (node.tag) {
    case Tag::Null:
      return 0;
    case Tag::None:
      if (!node.plain) fail(line, what + " must be an integer, not the quoted text " + shown(text));
      if (isYamlNull(text)) return 0;
      if (isYamlBool(text))
        fail(line, what + " must be an integer, not the boolean " + shown(text));
      number = parseYamlNumber(text);
      break;
    case Tag::Int:
      number = parseYamlInteger(text);
      break;
    case Tag::Float:
      number = parseYamlNumber(text);
      break;
    default:
      fail(line,
           what + " must be an integer, not a value tagged " + plainOrQuoted(tagName(entry.value)));
  }
  switch (number.kind) {
    case YamlNumber::Int:
      return number.value;
    case YamlNumber::OutOfRange:
      fail(line, what + " does not fit a signed 64-bit integer: " + shown(text));
    case YamlNumber::NaN:
      fail(line, what + " must be an integer, not " + shown(text));
    case YamlNumber::None:
      break;
  }
  fail(line, what + " must be an integer, not the text " + shown(text));
}

std::string Document::text(const Entry& entry, std::string_view key) const {
  const Node& node = nodes_[entry.value];
  size_t line = nodes_[entry.key].line;
  if (node.kind == Kind::Sequence)
    fail(line, "the value of " + shown(key) + " must be text, not a sequence");
  if (node.kind == Kind::Mapping)
    fail(line, "the value of " + shown(key) + " must be text, not a mapping");
  return scalarText(entry.value);
}

// The root's entries with each value decoded by decode(document, entry, key).
template <typename Value, typename Decode>
std::optional<std::vector<std::pair<std::string, Value>>> readEntries(std::string_view bytes,
                                                                      Decode decode) {
  Document document;
  if (!document.read(bytes)) return std::nullopt;
  std::vector<std::pair<std::string, Value>> entries;
  for (const Entry& entry : document.rootEntries()) {
    std::string key = document.keyText(entry.key);
    Value value = decode(document, entry, key);
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

}  // namespace

std::optional<YamlInts> readYamlInts(std::string_view bytes) {
  return readEntries<int64_t>(bytes, [](const Document& d, const Entry& e, const std::string& k) {
    return d.integer(e, k);
  });
}

std::optional<YamlTexts> readYamlTexts(std::string_view bytes) {
  return readEntries<std::string>(
      bytes, [](const Document& d, const Entry& e, const std::string& k) { return d.text(e, k); });
}

}  // namespace keytick::text
