// The EDMX reader, the body of the EDMX module (libtavrel_edmx.so): libxml2, with ICU and liblzma
// behind it, is loaded only by `pack edmx`.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "cli/src/pack/edmx_module.hpp"
#include "cli/src/pack/pack.hpp"
#include "cli/src/pack/xml_arena.hpp"

namespace tavrel::pack {
namespace {

constexpr std::string_view kStoreNamespace = "http://schemas.microsoft.com/ado/2007/12/edm/EntityStoreSchemaGenerator";

// A null libxml2 string becomes an empty view, so callers can compare without a null check.
// Nothing is copied: the view is good only as long as the node that owns the text.
std::string_view text_of(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::string_view local_name(const xmlNode* node) { return text_of(node->name); }

std::string_view namespace_of(const xmlNode* node) { return node->ns ? text_of(node->ns->href) : std::string_view(); }

// Whether the text is `name`, compared where it lies: it stops at the first byte that differs,
// its end included, without measuring the text first.
bool named(const xmlChar* text, std::string_view name) {
  const char* at = reinterpret_cast<const char*>(text);
  // A missing text equals only the empty name.
  if (!at) return name.empty();
  for (const char c : name) {
    if (*at != c) return false;
    ++at;
  }
  // The text has to end where `name` does: "Names" passes the loop for "Name" and is turned down
  // here.
  return *at == '\0';
}

struct TextFree {
  // xmlFree is a variable that holds libxml2's current free function, and xmlMemSetup replaces it,
  // so it is read at each call and not fixed in the deleter's type.
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// A parsed document, freed when it goes unless the arena it was read into hands it back whole.
class ParsedDoc {
 public:
  // Takes over `doc`, which may be null after a failed parse. The arena is kept by reference and
  // asked again in the destructor, so it must outlive this object.
  ParsedDoc(xmlDoc* doc, const XmlArenaScope& arena) : doc_(doc), arena_(arena) {}
  ~ParsedDoc() {
    // The node-by-node free is skipped only when no block of the read came from malloc and the
    // document itself lies in the region; the arena then drops it all at once. After an overflow
    // the blocks are mixed, and xmlFreeDoc has to run so that the malloc ones are released.
    if (doc_ && !(arena_.whole() && XmlArenaScope::owns(doc_))) xmlFreeDoc(doc_);
  }
  ParsedDoc(const ParsedDoc&) = delete;
  ParsedDoc& operator=(const ParsedDoc&) = delete;
  xmlDoc* get() const { return doc_; }
  xmlDoc* operator->() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  xmlDoc* doc_;
  const XmlArenaScope& arena_;
};

// The model's elements as the converter reads them: children in the schema's namespace, and
// attributes by local name. Values are views of the document's own text, which lives as long as
// the read; the rare value put together from several pieces is kept here.
class Model {
 public:
  explicit Model(std::string_view ns) : ns_(ns) {}
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Whether `node` is an element of `name` in the schema's namespace. The namespace's
  // declaration last found to hold it is known by its address, so that a model that declares it
  // once compares its text once.
  bool is(const xmlNode* node, std::string_view name) const {
    // The element name is compared first, as it rules out most candidates cheaply. An element
    // without a namespace never matches, so the lines below can read `ns` freely.
    if (node->type != XML_ELEMENT_NODE || !named(node->name, name) || !node->ns) return false;
    if (node->ns == same_ns_) return true;
    if (text_of(node->ns->href) != ns_) return false;
    // Only a declaration whose text matched is remembered. A document that switches between two
    // equal declarations still gets right answers and merely compares the text again. The address
    // means something only while the document lives, so a Model serves one document.
    same_ns_ = node->ns;
    return true;
  }

  // The children of one name in the schema's namespace, walked in place.
  class Children {
   public:
    class Iterator {
     public:
      // Skipping at once puts begin() on the first match, or on null when there is none, which
      // already equals end().
      Iterator(const xmlNode* at, const Children* of) : at_(at), of_(of) { skip(); }
      const xmlNode* operator*() const { return at_; }
      Iterator& operator++() {
        at_ = at_->next;
        skip();
        return *this;
      }
      bool operator!=(const Iterator& other) const { return at_ != other.at_; }

     private:
      void skip() {
        while (at_ && !of_->model_.is(at_, of_->name_)) at_ = at_->next;
      }
      const xmlNode* at_;
      const Children* of_;
    };
    Children(const xmlNode* node, std::string_view name, const Model& model) : node_(node), name_(name), model_(model) {}
    Iterator begin() const { return Iterator(node_->children, this); }
    Iterator end() const { return Iterator(nullptr, this); }

   private:
    const xmlNode* node_;
    std::string_view name_;
    // The range borrows the model, the node and the name's characters, so it must not outlive
    // them.
    const Model& model_;
  };

  Children children(const xmlNode* node, std::string_view name) const { return Children(node, name, *this); }
  // Null when no child matches, because begin() then holds the null node of end().
  const xmlNode* first(const xmlNode* node, std::string_view name) const { return *children(node, name).begin(); }

  // The first attribute of each of `names` (local names, any namespace), in one walk of the
  // node's attributes.
  template <std::size_t N>
  static void find(const xmlNode* node, const std::string_view (&names)[N], const xmlAttr* (&found)[N]) {
    // Callers pass an uninitialised array, so each slot is cleared before the walk. found[i]
    // always belongs to names[i].
    for (const xmlAttr*& attr : found) attr = nullptr;
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
      for (std::size_t i = 0; i < N; ++i) {
        if (!named(attr->name, names[i])) continue;
        // A later attribute with the same local name, from another namespace, does not replace the
        // first.
        if (!found[i]) found[i] = attr;
        break;
      }
    }
  }

  // The value of an attribute that is there: the common value is one text node; anything else
  // (entity references) is put together.
  std::string_view value(const xmlAttr* attr) const {
    const xmlNode* only = attr->children;
    // An attribute that is present but has no text gives an empty view; telling it from an absent
    // one is left to the callers.
    if (!only) return {};
    if (!only->next && only->type == XML_TEXT_NODE) return text_of(only->content);
    std::unique_ptr<xmlChar, TextFree> value(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr)));
    // xmlNodeGetContent returns a fresh block that is freed on return, so its text is copied. A
    // deque does not move its elements when it grows at the end, so views handed out earlier stay
    // valid; a vector would move short strings and leave those views dangling.
    return kept_.emplace_back(text_of(value.get()));
  }
  std::optional<std::string_view> value_of(const xmlAttr* attr) const {
    return attr ? std::optional<std::string_view>(value(attr)) : std::nullopt;
  }
  std::optional<std::string_view> non_empty_value(const xmlAttr* attr) const {
    if (!attr) return std::nullopt;
    const std::string_view text = value(attr);
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
  }

  // Without `ns` the first attribute of that local name counts, whatever its namespace. With `ns`
  // the attribute must be in that namespace, so an unprefixed one is passed over.
  std::optional<std::string_view> attribute(const xmlNode* node, std::string_view name,
                                            std::optional<std::string_view> ns = std::nullopt) const {
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
      if (!named(attr->name, name)) continue;
      if (ns && (!attr->ns || text_of(attr->ns->href) != *ns)) continue;
      return value(attr);
    }
    return std::nullopt;
  }
  std::optional<std::string_view> non_empty(const xmlNode* node, std::string_view name,
                                            std::optional<std::string_view> ns = std::nullopt) const {
    auto value = attribute(node, name, ns);
    // An empty value counts as absent, which lets the callers' fallback chains go on to the next
    // source.
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  std::expected<std::string_view, std::string> required(const xmlNode* node, std::string_view name) const {
    auto value = attribute(node, name);
    if (!value) return std::unexpected(missing(node, name));
    return *value;
  }
  // "<Element> has no Name".
  static std::string missing(const xmlNode* node, std::string_view name) {
    std::string why = "<";
    why.append(local_name(node)).append("> has no ").append(name);
    return why;
  }

 private:
  std::string ns_;
  mutable const xmlNs* same_ns_ = nullptr;
  mutable std::deque<std::string> kept_;
};

// "Self.Customer" gives "Customer"; a text without a dot is returned whole.
std::string_view after_last_dot(std::string_view text) {
  const auto dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

std::vector<std::string> name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // For "a,,b" the steps are 0 to 1 (a), 2 to 2 (empty, dropped) and 3 to 4 (b), after which start
  // is 5 and the loop ends. The `<=` is harmless after a trailing comma: the last piece is empty
  // and dropped. Blanks around a name are kept as part of it.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

template <class Name>
bool contains(const std::vector<Name>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Depth first in document order, over `node`, its later siblings and all they contain. An element
// is tested before its children, so the outermost match wins, and a null `node` simply finds
// nothing.
const xmlNode* find_element(const xmlNode* node, const std::function<bool(const xmlNode*)>& wanted) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (wanted(node)) return node;
    if (const xmlNode* inside = find_element(node->children, wanted)) return inside;
  }
  return nullptr;
}

// All three are views of the document's text or of literals. `type` is the entity type's name
// without its namespace, the key into the map of types.
struct Table {
  std::string_view type, schema, name;
};

bool is_ascii_case_max(std::string_view text) {
  // The casts matter: std::tolower is undefined for the negative values a plain char can hold.
  return text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'm' &&
         std::tolower(static_cast<unsigned char>(text[1])) == 'a' && std::tolower(static_cast<unsigned char>(text[2])) == 'x';
}

// The script being written: whole lines, each ended by a line feed, and names and literals
// quoted straight into it.
class Script {
 public:
  // `expected` is only a reservation; a script longer than that still grows.
  explicit Script(std::size_t expected) { text_.reserve(expected); }
  Script& operator<<(std::string_view part) {
    text_.append(part);
    return *this;
  }
  Script& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  // `name` between square brackets, each "]" in it doubled.
  Script& bracketed(std::string_view name) {
    append_bracketed(text_, name);
    return *this;
  }
  // `text` with each "'" doubled.
  Script& literal(std::string_view text) {
    append_literal_text(text_, text);
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A property's column type: its type with the length, precision or scale it takes.
void write_column_type(Script& out, const Model& model, const xmlAttr* max_length, const xmlAttr* precision_attr,
                       const xmlAttr* scale_attr, std::string_view type, bool ssdl) {
  // A type that already carries its size, such as "nvarchar(max)", is written as it stands, and
  // the length, precision and scale attributes are ignored.
  if (type.find('(') != std::string_view::npos) {
    out << type;
    return;
  }
  static constexpr std::string_view kSized[] = {"char", "nchar", "varchar", "nvarchar", "binary", "varbinary"};
  for (std::string_view sized : kSized) {
    if (type != sized) continue;
    const auto length = model.non_empty_value(max_length);
    // nvarchar with MaxLength 50 gives nvarchar(50), and "Max" in any case is written as max. With
    // MaxLength missing or empty the dialects differ: nvarchar(max) for ssdl, nvarchar(1)
    // otherwise.
    out << type << '(' << (length ? (is_ascii_case_max(*length) ? "max" : *length) : (ssdl ? "max" : "1")) << ')';
    return;
  }
  // Precision 10 and Scale 2 give decimal(10,2); with neither the result is decimal(18,0).
  if (type == "decimal" || type == "numeric") {
    out << type << '(' << model.non_empty_value(precision_attr).value_or("18") << ','
        << model.non_empty_value(scale_attr).value_or("0") << ')';
    return;
  }
  out << type;
  // The ssdl dialect writes a precision for datetime2 alone. Without a Precision the bare type is
  // written, which leaves the choice to the server's default.
  if (type == "datetime2" || (!ssdl && (type == "time" || type == "datetimeoffset")))
    if (const auto precision = model.non_empty_value(precision_attr)) out << '(' << *precision << ')';
}

}  // namespace

// Works in passes: parse, find the storage schema, index its children, choose the tables, write
// the CREATE TABLE batches, then the foreign keys. Keys come last so that both tables of each
// exist by then, whatever their order. An error at any point returns the message alone, with no
// partial script.
std::expected<std::string, std::string> read_model(std::string_view text, std::string_view source_label,
                                                  const EdmxArgs& args) {
  const bool ssdl = args.dialect == "ssdl";
  if (ssdl && (!args.only.empty() || !args.computed.empty()))
    return std::unexpected("--only and --computed are not supported by the ssdl dialect");
  std::vector<std::pair<std::string, std::string>> computed;
  for (const std::string& entry : args.computed) {
    // The split is at the first "=", so the expression may contain more of them:
    // "T.C=IIF(A=1,2,3)" gives "T.C" and "IIF(A=1,2,3)".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return std::unexpected("--computed " + entry + ": expected Table.Column=expression");
    computed.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  const auto only = name_list(args.only);
  const auto skip = name_list(args.skip);

  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // No network, and no entities of a document type: a model is a plain document. Only elements
  // and attributes are read, so the blanks between elements are not kept as nodes, and short
  // texts are held inside their node: a tenth less time on a large model.
  xmlResetLastError();
  // Declared before the document so that it is destroyed after it: ParsedDoc's destructor still
  // asks the arena, and the arena's own destructor gives the memory back. Every view taken from
  // the document ends with this scope, so the script is returned as a string of its own.
  const XmlArenaScope arena;
  const ParsedDoc doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT | XML_PARSE_NOBLANKS),
      arena);
  if (!doc) {
    const xmlError* error = xmlGetLastError();
    // Copied, since libxml2's error text may lie in the region that is reset on return.
    std::string message = error && error->message ? error->message : "not well-formed XML";
    // One line: the reader may add more (the bytes it stopped at) after the first.
    if (const auto end = message.find('\n'); end != std::string::npos) message.resize(end);
    while (!message.empty() && message.back() == ' ') message.pop_back();
    if (error) message = "line " + std::to_string(error->line) + ": " + message;
    return std::unexpected(message);
  }
  if (doc->intSubset || doc->extSubset) return std::unexpected("a document type declaration is not allowed");
  const xmlNode* root = xmlDocGetRootElement(doc.get());

  const xmlNode* schema = nullptr;
  if (ssdl) {
    // ssdl takes the first Schema directly under StorageModels, whatever its namespace text.
    const xmlNode* storage =
        find_element(root, [](const xmlNode* n) { return n->ns && local_name(n) == "StorageModels"; });
    if (storage)
      for (const xmlNode* child = storage->children; child && !schema; child = child->next)
        if (child->type == XML_ELEMENT_NODE && child->ns && local_name(child) == "Schema") schema = child;
  } else {
    // The other dialect searches the whole tree and relies on the namespace containing "ssdl",
    // which passes over a conceptual Schema of the same element name.
    schema = find_element(root, [](const xmlNode* n) {
      return n->ns && local_name(n) == "Schema" && namespace_of(n).find("ssdl") != std::string_view::npos;
    });
  }
  if (!schema || !schema->ns) return std::unexpected("no storage model (SSDL Schema) in the model");
  // The schema's own namespace becomes the one that is matched from here on, so no list of
  // namespace versions is needed.
  const Model model(namespace_of(schema));

  // One walk over the schema's children: its entity types by name (the last of a name counts),
  // its first container, its associations in order.
  std::unordered_map<std::string_view, const xmlNode*> types;
  const xmlNode* container = nullptr;
  std::vector<const xmlNode*> associations;
  for (const xmlNode* child = schema->children; child; child = child->next) {
    if (model.is(child, "EntityType")) {
      if (auto name = model.attribute(child, "Name")) types.insert_or_assign(*name, child);
    } else if (model.is(child, "Association")) {
      associations.push_back(child);
    } else if (!container && model.is(child, "EntityContainer")) {
      container = child;
    }
  }
  if (!container) return std::unexpected("no EntityContainer");

  std::vector<Table> tables;
  // The first table of each entity type, for the foreign keys.
  std::unordered_map<std::string_view, std::size_t> by_type;
  std::vector<std::string> views;
  for (const xmlNode* set : model.children(container, "EntitySet")) {
    const auto store_type = model.attribute(set, "Type", kStoreNamespace);
    const std::string_view schema_name =
        model.non_empty(set, "Schema").value_or(model.non_empty(set, "Schema", kStoreNamespace).value_or("dbo"));
    std::string_view table;
    if (ssdl) {
      table = TAVREL_TRY(model.required(set, "Name"));
    } else {
      // The store namespace's Name is asked for before the plain one, because the plain lookup
      // takes the first Name of any namespace.
      auto name = model.non_empty(set, "Table");
      if (!name) name = model.non_empty(set, "Name", kStoreNamespace);
      if (!name) name = model.non_empty(set, "Name");
      if (!name) return std::unexpected("an entity set has no table name");
      table = *name;
    }
    if (!ssdl) {
      // Views are set aside before --only and --skip are applied, so the closing note lists them
      // whatever the filters say.
      if (store_type == "Views" || model.first(set, "DefiningQuery")) {
        views.push_back(std::string(schema_name) + "." + std::string(table));
        continue;
      }
    } else {
      auto kind = model.non_empty(set, "Type", kStoreNamespace);
      if (!kind) kind = model.non_empty(set, "Type");
      // A set with no kind at all is passed over too: an empty optional differs from "Tables".
      if (kind != "Tables") continue;
    }
    if (!only.empty() && !contains(only, table)) continue;
    // A table named in both lists is left out. Both filters compare the bare table name, without
    // its schema and with case.
    if (contains(skip, table)) continue;
    const std::string_view type = after_last_dot(TAVREL_TRY(model.required(set, "EntityType")));
    const Table entry{type, schema_name, table};
    const auto same = by_type.find(type);
    // Outside ssdl one table is kept per entity type: a later set of the same type takes over the
    // earlier one's place in the order. In ssdl each set is kept, and by_type goes on pointing at
    // the first.
    if (!ssdl && same != by_type.end()) {
      tables[same->second] = entry;
    } else {
      // Positions are stored rather than pointers, since the vector moves its entries as it grows.
      by_type.emplace(type, tables.size());
      tables.push_back(entry);
    }
  }

  // The script is about two thirds of the model's size.
  Script out(text.size() * 3 / 4);
  if (!ssdl) {
    std::string_view label(source_label);
    // The 8 is the length of "/tavrel/": "/src/tavrel/a/b.edmx" becomes "a/b.edmx". This keeps the
    // header the same wherever the tree is checked out.
    if (const auto at = label.find("/tavrel/"); at != std::string_view::npos) label = label.substr(at + 8);
    out << "-- generated by portal/try/pack/edmx2sql from " << label << '\n';
  }
  out << "SET ANSI_NULLS ON;\nSET QUOTED_IDENTIFIER ON;\nGO\n";

  // The order is fixed by the code below, which reads the results by position, from attrs[0] for
  // Name to attrs[6] for Scale.
  static constexpr std::string_view kColumnAttributes[] = {"Name",      "Type",      "Nullable", "StoreGeneratedPattern",
                                                           "MaxLength", "Precision", "Scale"};
  std::vector<std::string_view> keys;
  std::string qualified;
  for (const Table& table : tables) {
    const auto found = types.find(table.type);
    if (found == types.end()) return std::unexpected("entity type " + std::string(table.type) + " is not in the model");
    const xmlNode* type = found->second;
    keys.clear();
    if (const xmlNode* key = model.first(type, "Key")) {
      for (const xmlNode* ref : model.children(key, "PropertyRef"))
        if (auto name = model.attribute(ref, "Name")) keys.push_back(*name);
    } else if (ssdl) {
      // Only ssdl insists on a key; otherwise the table is written without a primary key.
      return std::unexpected("entity type " + std::string(table.type) + " has no Key");
    }
    qualified.clear();
    {
      Script name(table.schema.size() + table.name.size() + 8);
      name.bracketed(table.schema) << '.';
      name.bracketed(table.name);
      qualified = name.take();
    }
    out << "IF OBJECT_ID(N'";
    // Inside the N'...' literal the bracketed name also needs its quotes doubled, while CREATE
    // TABLE takes it as it is: a table a'b appears as [a''b] in the first and [a'b] in the second.
    out.literal(qualified) << "', N'U') IS NULL\nCREATE TABLE " << qualified << " (\n";
    bool first_column = true;
    // The comma goes before each item but the first, so whichever comes last, a column or the key
    // constraint, leaves no stray comma.
    const auto next_column = [&] {
      if (!first_column) out << ",\n";
      first_column = false;
      out << "    ";
    };
    for (const xmlNode* property : model.children(type, "Property")) {
      const xmlAttr* attrs[std::size(kColumnAttributes)];
      Model::find(property, kColumnAttributes, attrs);
      if (!attrs[0]) return std::unexpected(Model::missing(property, "Name"));
      const std::string_view name = model.value(attrs[0]);
      const bool is_key = contains(keys, name);
      if (!ssdl && !computed.empty()) {
        // The sizes, the dot's place and both ends are compared without building "Table.Column".
        // The last matching entry counts, and an empty expression there cancels earlier ones, so
        // the column is written as a plain one.
        const std::pair<std::string, std::string>* last = nullptr;
        for (const auto& entry : computed)
          if (entry.first.size() == table.name.size() + 1 + name.size() && entry.first.starts_with(table.name) &&
              entry.first[table.name.size()] == '.' && entry.first.ends_with(name))
            last = &entry;
        if (last && !last->second.empty()) {
          next_column();
          // The expression is copied as SQL, unquoted. A primary key column may not be null, and
          // SQL Server accepts NOT NULL on a computed column only when it is PERSISTED.
          out.bracketed(name) << " AS " << last->second << " PERSISTED" << (is_key ? " NOT NULL" : "");
          continue;
        }
      }
      // Checked only now, since a computed column takes its type from the expression and needs no
      // Type.
      if (!attrs[1]) return std::unexpected(Model::missing(property, "Type"));
      const std::string_view type_text = model.value(attrs[1]);
      const auto nullable = model.value_of(attrs[2]);
      const bool identity = model.value_of(attrs[3]) == "Identity";
      next_column();
      out.bracketed(name) << ' ';
      write_column_type(out, model, attrs[4], attrs[5], attrs[6], type_text, ssdl);
      if (identity) out << " IDENTITY(1,1)";
      // With Nullable absent both dialects write NULL for an ordinary column. They part on keys,
      // which ssdl does not treat specially while the other forces NOT NULL, and on odd values:
      // ssdl reads anything but "true" as NOT NULL, the other reads anything but "false" as NULL.
      if (ssdl) out << (!nullable || *nullable == "true" ? " NULL" : " NOT NULL");
      else out << (nullable == "false" || is_key ? " NOT NULL" : " NULL");
    }
    if (!keys.empty()) {
      next_column();
      out << "CONSTRAINT ";
      out.bracketed("PK_" + std::string(table.name)) << " PRIMARY KEY CLUSTERED (";
      // Columns follow the order of the PropertyRef elements, which is the order of the clustered
      // index.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out << ", ";
        out.bracketed(keys[i]);
      }
      out << ')';
    }
    out << "\n);\nGO\n";
  }

  std::unordered_set<std::string_view> table_names;
  for (const Table& table : tables) table_names.insert(table.name);
  std::string columns[2];
  for (const xmlNode* association : associations) {
    const xmlNode* constraint = model.first(association, "ReferentialConstraint");
    // Without a constraint the association names no columns, so there is no key to write.
    if (!constraint) continue;
    const xmlNode* principal = model.first(constraint, "Principal");
    const xmlNode* dependent = model.first(constraint, "Dependent");
    if (!principal || !dependent) return std::unexpected("ReferentialConstraint without Principal or Dependent");
    struct Side {
      std::string_view type;
      const xmlNode* end = nullptr;
    };
    Side sides[2];
    // Index 0 is the principal (the referenced table) and 1 the dependent (the one that gets the
    // constraint), in `roles`, `sides` and `columns` alike.
    const xmlNode* roles[2] = {principal, dependent};
    for (int i = 0; i < 2; ++i) {
      // A role leads to its table in steps: Role "Orders" picks the End with that Role, whose Type
      // "Self.Orders" gives the entity type "Orders".
      const std::string_view role = TAVREL_TRY(model.required(roles[i], "Role"));
      for (const xmlNode* end : model.children(association, "End"))
        if (!sides[i].end && model.attribute(end, "Role") == role) sides[i].end = end;
      if (!sides[i].end) return std::unexpected("association has no End " + std::string(role));
      sides[i].type = after_last_dot(TAVREL_TRY(model.required(sides[i].end, "Type")));
    }
    const std::string_view name = TAVREL_TRY(model.required(association, "Name"));
    for (int i = 0; i < 2; ++i) {
      Script listed(32);
      bool first = true;
      // Both lists keep document order, because FOREIGN KEY and REFERENCES pair their columns by
      // position.
      for (const xmlNode* ref : model.children(roles[i], "PropertyRef")) {
        if (!first) listed << ", ";
        first = false;
        listed.bracketed(model.attribute(ref, "Name").value_or(""));
      }
      columns[i] = listed.take();
    }
    const Side& p = sides[0];
    const Side& d = sides[1];
    if (ssdl) {
      // ssdl uses the end's type name as the table name in dbo, so the key is written only when
      // both names are among the tables above.
      if (!table_names.contains(p.type) || !table_names.contains(d.type)) continue;
      out << "IF OBJECT_ID(N'";
      out.literal("[dbo].").literal(Script(0).bracketed(name).take()) << "', N'F') IS NULL\nALTER TABLE [dbo].";
      out.bracketed(d.type) << " ADD CONSTRAINT ";
      out.bracketed(name) << " FOREIGN KEY (" << columns[1] << ") REFERENCES [dbo].";
      out.bracketed(p.type) << " (" << columns[0] << ");\nGO\n";
      continue;
    }
    const auto pi = by_type.find(p.type);
    const auto di = by_type.find(d.type);
    // An end whose table was filtered out, or is a view, drops the key without an error; the
    // script would otherwise refer to a table it does not create.
    if (pi == by_type.end() || di == by_type.end()) continue;
    // Pointers are fine here, as `tables` no longer grows.
    const Table* pt = &tables[pi->second];
    const Table* dt = &tables[di->second];
    bool cascade = false;
    // Read from the principal's End: deleting a referenced row is what cascades. Any Action but
    // "Cascade" leaves the server's default.
    for (const xmlNode* on_delete : model.children(p.end, "OnDelete"))
      cascade = cascade || model.attribute(on_delete, "Action") == "Cascade";
    {
      Script constraint_name(dt->schema.size() + name.size() + 8);
      // A constraint lives in the schema of the table it is added to, so the existence check looks
      // in the dependent's schema.
      constraint_name.bracketed(dt->schema) << '.';
      constraint_name.bracketed(name);
      out << "IF OBJECT_ID(N'";
      out.literal(constraint_name.take()) << "', N'F') IS NULL\nALTER TABLE ";
    }
    out.bracketed(dt->schema) << '.';
    out.bracketed(dt->name) << " ADD CONSTRAINT ";
    out.bracketed(name) << " FOREIGN KEY (" << columns[1] << ") REFERENCES ";
    out.bracketed(pt->schema) << '.';
    out.bracketed(pt->name) << " (" << columns[0] << ")" << (cascade ? " ON DELETE CASCADE" : "") << ";\nGO\n";
  }
  if (!ssdl && !views.empty()) {
    out << "-- views of the model, not created here (no definition in the EDMX): ";
    for (std::size_t i = 0; i < views.size(); ++i) out << (i ? ", " : "") << views[i];
    out << '\n';
  }
  return out.take();
}

}  // namespace tavrel::pack

// C linkage gives the symbol a plain name to look up, and the visibility attribute exports it even
// where the module hides its symbols by default. It returns the reader's address, so the C++
// signature is carried by the EdmxReadFn type.
extern "C" __attribute__((visibility("default"))) tavrel::pack::EdmxReadFn tavrel_edmx_reader() {
  return &tavrel::pack::read_model;
}
