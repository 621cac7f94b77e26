#pragma once

// The ledger of action commands that some client understands: the native commands and the commands
// that proxy plug-ins and the portal declare in JSON files on the management server, each known
// under a set of command kinds ("Native", "Proxy - {type}"). The correlation parser identifies a
// line's command by the longest command text that begins it and narrows the kinds that can run the
// whole action.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "text/AutoUString.h"
#include "text/JSONValue.h"
#include "text/TextRange.h"

class FileLocation;
struct NativeActionCommand;

// Texts as paths of bytes from the root; a node with a value ends a text that was inserted.
template <class V>
class PrefixTree {
 public:
  struct Node {
    std::unordered_map<unsigned char, std::shared_ptr<Node>> children;
    std::unique_ptr<V> value;
  };

  // True when the text got the value; false when it had one already (which stays).
  bool Insert(TextRange text, V value) {
    Node* node = &root_;
    for (const char c : text.View()) {
      std::shared_ptr<Node>& child = node->children[static_cast<unsigned char>(c)];
      if (!child) child = std::make_shared<Node>();
      node = child.get();
    }
    if (node->value) return false;
    node->value = std::make_unique<V>(std::move(value));
    return true;
  }
  // The value of exactly this text, or null.
  V* Find(TextRange text) {
    Node* node = &root_;
    for (const char c : text.View()) {
      const auto found = node->children.find(static_cast<unsigned char>(c));
      if (found == node->children.end()) return nullptr;
      node = found->second.get();
    }
    return node->value.get();
  }
  // The value of the longest inserted text that begins `text` (bytes compared exactly, no word
  // boundary needed), or null. One hash lookup per byte, whatever the number of texts.
  const V* LongestPrefix(TextRange text) const {
    const Node* node = &root_;
    const V* found = node->value.get();
    for (const char c : text.View()) {
      const auto next = node->children.find(static_cast<unsigned char>(c));
      if (next == node->children.end()) break;
      node = next->second.get();
      if (node->value) found = node->value.get();
    }
    return found;
  }

 private:
  Node root_;
};

class CommandLedger {
 public:
  static constexpr std::uint32_t kNativeKind = 0;

  struct Value {
    std::vector<std::uint32_t> kinds;  // ascending; a kind may occur twice
    const NativeActionCommand* row = nullptr;  // null for a command known only from the files
  };

  // The number of the kind of that name (byte for byte), appended when new.
  std::uint32_t AddKind(TextRange name);
  const std::vector<AutoUString<UTF8>>& Kinds() const { return kinds_; }
  // The name of a kind; empty beyond the list.
  TextRange KindName(std::uint32_t kind) const;

  PrefixTree<Value>& Tree() { return tree_; }
  const PrefixTree<Value>& Tree() const { return tree_; }

 private:
  std::vector<AutoUString<UTF8>> kinds_;
  PrefixTree<Value> tree_;
};

inline constexpr char kProxyPluginCommandsFile[] = "ProxyPluginCommands.json";
inline constexpr char kPortalCommandsFile[] = "PortalCommands.json";

// The process-wide ledger, built on first use from the files in the server's storage folder (the
// registry's StoragePath) and then never changed. Any thread may call it.
std::shared_ptr<const CommandLedger> GetCommandLedger();
// Forgets the process-wide ledger, so that the next GetCommandLedger builds it again.
void ResetCommandLedgerForTests();

// The native commands in use, then the command files of the storage folder and of the two extra
// folders (empty locations give none): every "ProxyPluginCommands.json" first, then every
// "PortalCommands.json", so portal commands get every plug-in kind. A file that cannot be read or
// is malformed adds nothing and is logged at "critical"; a missing one is logged at "debug".
CommandLedger BuildCommandLedger(const FileLocation& extraFolder1, const FileLocation& extraFolder2);

// Adds the commands of one file. A missing location or a folder adds nothing. Raise InvalidJSON,
// the JSON type errors, NoSuchJSONValue ("commands", "name") and the file errors; a file that raises
// has added nothing.
void AddProxyPluginCommands(CommandLedger& ledger, const FileLocation& location);
void AddPortalCommands(CommandLedger& ledger, const FileLocation& location);

// The file in the folder, or an empty location when the folder is missing or no folder.
// InvalidFileAttrs when its attributes can be read once but not a second time.
FileLocation CommandFileLocation(const FileLocation& folder, TextRange fileName);

// The texts of a JSON array of strings: JSONTypeMismatch("array") for a value that is no array,
// JSONArrayElementTypeMismatch("string") for an element that is no string.
std::vector<AutoUString<UTF8>> ReadJSONStringArray(const JSONValuePtr& value);
