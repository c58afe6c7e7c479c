// The EDMX reader, the body of the EDMX module (libtavrel_edmx.so): libxml2, with ICU and liblzma
// behind it, is loaded only by `pack edmx`.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "cli/src/pack/edmx_module.hpp"
#include "cli/src/pack/pack.hpp"
#include "cli/src/pack/xml_arena.hpp"

namespace tavrel::pack {
namespace {

constexpr std::string_view kStoreNamespace = "http://schemas.microsoft.com/ado/2007/12/edm/EntityStoreSchemaGenerator";

std::string_view text_of(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::string_view local_name(const xmlNode* node) { return text_of(node->name); }

std::string_view namespace_of(const xmlNode* node) { return node->ns ? text_of(node->ns->href) : std::string_view(); }

struct TextFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// A parsed document, freed when it goes unless the arena it was read into hands it back whole.
class ParsedDoc {
 public:
  ParsedDoc(xmlDoc* doc, const XmlArenaScope& arena) : doc_(doc), arena_(arena) {}
  ~ParsedDoc() {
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
// attributes by local name.
class Model {
 public:
  explicit Model(std::string_view ns) : ns_(ns) {}

  // The children of one name in the schema's namespace, walked in place.
  class Children {
   public:
    class Iterator {
     public:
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
        while (at_ && !(at_->type == XML_ELEMENT_NODE && local_name(at_) == of_->name_ && namespace_of(at_) == of_->ns_))
          at_ = at_->next;
      }
      const xmlNode* at_;
      const Children* of_;
    };
    Children(const xmlNode* node, std::string_view name, std::string_view ns) : node_(node), name_(name), ns_(ns) {}
    Iterator begin() const { return Iterator(node_->children, this); }
    Iterator end() const { return Iterator(nullptr, this); }

   private:
    const xmlNode* node_;
    std::string_view name_;
    std::string_view ns_;
  };

  Children children(const xmlNode* node, std::string_view name) const { return Children(node, name, ns_); }
  const xmlNode* first(const xmlNode* node, std::string_view name) const { return *children(node, name).begin(); }

  static std::optional<std::string> attribute(const xmlNode* node, std::string_view name,
                                              std::optional<std::string_view> ns = std::nullopt) {
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
      if (text_of(attr->name) != name) continue;
      if (ns && (!attr->ns || text_of(attr->ns->href) != *ns)) continue;
      // The common value is one text node; anything else (entity references) is put together.
      const xmlNode* only = attr->children;
      if (!only) return std::string();
      if (!only->next && only->type == XML_TEXT_NODE) return std::string(text_of(only->content));
      std::unique_ptr<xmlChar, TextFree> value(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr)));
      return std::string(text_of(value.get()));
    }
    return std::nullopt;
  }
  static std::optional<std::string> non_empty(const xmlNode* node, std::string_view name,
                                              std::optional<std::string_view> ns = std::nullopt) {
    auto value = attribute(node, name, ns);
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  static std::expected<std::string, std::string> required(const xmlNode* node, std::string_view name) {
    auto value = attribute(node, name);
    if (!value) return std::unexpected("<" + std::string(local_name(node)) + "> has no " + std::string(name));
    return *value;
  }

 private:
  std::string ns_;
};

std::string after_last_dot(const std::string& text) {
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

std::vector<std::string> name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const xmlNode* find_element(const xmlNode* node, const std::function<bool(const xmlNode*)>& wanted) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (wanted(node)) return node;
    if (const xmlNode* inside = find_element(node->children, wanted)) return inside;
  }
  return nullptr;
}

struct Table {
  std::string type, schema, name;
};

bool is_ascii_case_max(const std::string& text) {
  return text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'm' &&
         std::tolower(static_cast<unsigned char>(text[1])) == 'a' && std::tolower(static_cast<unsigned char>(text[2])) == 'x';
}

std::string column_type(const xmlNode* property, const std::string& type, bool ssdl) {
  if (type.find('(') != std::string::npos) return type;
  const auto max_length = Model::non_empty(property, "MaxLength");
  const auto precision = Model::non_empty(property, "Precision");
  const auto scale = Model::non_empty(property, "Scale");
  static constexpr std::string_view kSized[] = {"char", "nchar", "varchar", "nvarchar", "binary", "varbinary"};
  for (std::string_view sized : kSized) {
    if (type != sized) continue;
    std::string length = max_length ? (is_ascii_case_max(*max_length) ? "max" : *max_length) : (ssdl ? "max" : "1");
    return type + "(" + length + ")";
  }
  if (type == "decimal" || type == "numeric") return type + "(" + precision.value_or("18") + "," + scale.value_or("0") + ")";
  if (type == "datetime2" || (!ssdl && (type == "time" || type == "datetimeoffset")))
    return precision ? type + "(" + *precision + ")" : type;
  return type;
}

}  // namespace

std::expected<std::string, std::string> read_model(std::string_view text, std::string_view source_label,
                                                  const EdmxArgs& args) {
  const bool ssdl = args.dialect == "ssdl";
  if (ssdl && (!args.only.empty() || !args.computed.empty()))
    return std::unexpected("--only and --computed are not supported by the ssdl dialect");
  std::vector<std::pair<std::string, std::string>> computed;
  for (const std::string& entry : args.computed) {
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
  const XmlArenaScope arena;
  const ParsedDoc doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT | XML_PARSE_NOBLANKS),
      arena);
  if (!doc) {
    const xmlError* error = xmlGetLastError();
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
    const xmlNode* storage =
        find_element(root, [](const xmlNode* n) { return n->ns && local_name(n) == "StorageModels"; });
    if (storage)
      for (const xmlNode* child = storage->children; child && !schema; child = child->next)
        if (child->type == XML_ELEMENT_NODE && child->ns && local_name(child) == "Schema") schema = child;
  } else {
    schema = find_element(root, [](const xmlNode* n) {
      return n->ns && local_name(n) == "Schema" && namespace_of(n).find("ssdl") != std::string_view::npos;
    });
  }
  if (!schema || !schema->ns) return std::unexpected("no storage model (SSDL Schema) in the model");
  const Model model(namespace_of(schema));

  std::map<std::string, const xmlNode*> types;
  for (const xmlNode* type : model.children(schema, "EntityType"))
    if (auto name = Model::attribute(type, "Name")) types[*name] = type;
  const xmlNode* container = model.first(schema, "EntityContainer");
  if (!container) return std::unexpected("no EntityContainer");

  std::vector<Table> tables;
  // The first table of each entity type, for the foreign keys.
  std::unordered_map<std::string, std::size_t> by_type;
  std::vector<std::string> views;
  for (const xmlNode* set : model.children(container, "EntitySet")) {
    const auto store_type = Model::attribute(set, "Type", kStoreNamespace);
    const std::string schema_name =
        Model::non_empty(set, "Schema").value_or(Model::non_empty(set, "Schema", kStoreNamespace).value_or("dbo"));
    std::string table;
    if (ssdl) {
      table = TAVREL_TRY(Model::required(set, "Name"));
    } else {
      auto name = Model::non_empty(set, "Table");
      if (!name) name = Model::non_empty(set, "Name", kStoreNamespace);
      if (!name) name = Model::non_empty(set, "Name");
      if (!name) return std::unexpected("an entity set has no table name");
      table = *name;
    }
    if (!ssdl) {
      if (store_type == "Views" || model.first(set, "DefiningQuery")) {
        views.push_back(schema_name + "." + table);
        continue;
      }
    } else {
      auto kind = Model::non_empty(set, "Type", kStoreNamespace);
      if (!kind) kind = Model::non_empty(set, "Type");
      if (kind != "Tables") continue;
    }
    if (!only.empty() && !contains(only, table)) continue;
    if (contains(skip, table)) continue;
    const std::string type = after_last_dot(TAVREL_TRY(Model::required(set, "EntityType")));
    Table entry{type, schema_name, table};
    const auto same = by_type.find(type);
    if (!ssdl && same != by_type.end()) {
      tables[same->second] = std::move(entry);
    } else {
      by_type.emplace(type, tables.size());
      tables.push_back(std::move(entry));
    }
  }

  std::vector<std::string> lines;
  if (!ssdl) {
    std::string label(source_label);
    if (const auto at = label.find("/tavrel/"); at != std::string::npos) label = label.substr(at + 8);
    lines.push_back("-- generated by portal/try/pack/edmx2sql from " + label);
  }
  lines.insert(lines.end(), {"SET ANSI_NULLS ON;", "SET QUOTED_IDENTIFIER ON;", "GO"});

  for (const Table& table : tables) {
    const auto found = types.find(table.type);
    if (found == types.end()) return std::unexpected("entity type " + table.type + " is not in the model");
    const xmlNode* type = found->second;
    std::vector<std::string> keys;
    if (const xmlNode* key = model.first(type, "Key")) {
      for (const xmlNode* ref : model.children(key, "PropertyRef"))
        if (auto name = Model::attribute(ref, "Name")) keys.push_back(*name);
    } else if (ssdl) {
      return std::unexpected("entity type " + table.type + " has no Key");
    }
    std::vector<std::string> columns;
    for (const xmlNode* property : model.children(type, "Property")) {
      const std::string name = TAVREL_TRY(Model::required(property, "Name"));
      const bool is_key = contains(keys, name);
      if (!ssdl) {
        const std::string wanted = table.name + "." + name;
        const std::pair<std::string, std::string>* last = nullptr;
        for (const auto& entry : computed)
          if (entry.first == wanted) last = &entry;
        if (last && !last->second.empty()) {
          columns.push_back("    " + bracketed(name) + " AS " + last->second + " PERSISTED" + (is_key ? " NOT NULL" : ""));
          continue;
        }
      }
      const std::string type_text = TAVREL_TRY(Model::required(property, "Type"));
      const auto nullable = Model::attribute(property, "Nullable");
      const std::string identity = Model::attribute(property, "StoreGeneratedPattern") == "Identity" ? " IDENTITY(1,1)" : "";
      std::string nullability;
      if (ssdl) nullability = !nullable || *nullable == "true" ? " NULL" : " NOT NULL";
      else nullability = nullable == "false" || is_key ? " NOT NULL" : " NULL";
      columns.push_back("    " + bracketed(name) + " " + column_type(property, type_text, ssdl) + identity + nullability);
    }
    if (!keys.empty()) {
      std::string listed;
      for (const std::string& key : keys) listed += (listed.empty() ? "" : ", ") + bracketed(key);
      columns.push_back("    CONSTRAINT " + bracketed("PK_" + table.name) + " PRIMARY KEY CLUSTERED (" + listed + ")");
    }
    const std::string qualified = bracketed(table.schema) + "." + bracketed(table.name);
    std::string statement = "IF OBJECT_ID(N'" + literal_text(qualified) + "', N'U') IS NULL\nCREATE TABLE " + qualified + " (\n";
    for (std::size_t i = 0; i < columns.size(); ++i) statement += (i ? ",\n" : "") + columns[i];
    lines.push_back(statement + "\n);\nGO");
  }

  std::unordered_set<std::string> table_names;
  for (const Table& table : tables) table_names.insert(table.name);
  for (const xmlNode* association : model.children(schema, "Association")) {
    const xmlNode* constraint = model.first(association, "ReferentialConstraint");
    if (!constraint) continue;
    const xmlNode* principal = model.first(constraint, "Principal");
    const xmlNode* dependent = model.first(constraint, "Dependent");
    if (!principal || !dependent) return std::unexpected("ReferentialConstraint without Principal or Dependent");
    struct Side {
      std::string type;
      const xmlNode* end = nullptr;
      std::string columns;
    };
    Side sides[2];
    const xmlNode* roles[2] = {principal, dependent};
    for (int i = 0; i < 2; ++i) {
      const std::string role = TAVREL_TRY(Model::required(roles[i], "Role"));
      for (const xmlNode* end : model.children(association, "End"))
        if (!sides[i].end && Model::attribute(end, "Role") == role) sides[i].end = end;
      if (!sides[i].end) return std::unexpected("association has no End " + role);
      sides[i].type = after_last_dot(TAVREL_TRY(Model::required(sides[i].end, "Type")));
    }
    const std::string name = TAVREL_TRY(Model::required(association, "Name"));
    for (int i = 0; i < 2; ++i)
      for (const xmlNode* ref : model.children(roles[i], "PropertyRef"))
        sides[i].columns += (sides[i].columns.empty() ? "" : ", ") + bracketed(Model::attribute(ref, "Name").value_or(""));
    const Side& p = sides[0];
    const Side& d = sides[1];
    if (ssdl) {
      if (!table_names.contains(p.type) || !table_names.contains(d.type)) continue;
      lines.push_back("IF OBJECT_ID(N'" + literal_text("[dbo]." + bracketed(name)) + "', N'F') IS NULL\nALTER TABLE [dbo]." +
                      bracketed(d.type) + " ADD CONSTRAINT " + bracketed(name) + " FOREIGN KEY (" + d.columns +
                      ") REFERENCES [dbo]." + bracketed(p.type) + " (" + p.columns + ");\nGO");
      continue;
    }
    const auto pi = by_type.find(p.type);
    const auto di = by_type.find(d.type);
    if (pi == by_type.end() || di == by_type.end()) continue;
    const Table* pt = &tables[pi->second];
    const Table* dt = &tables[di->second];
    bool cascade = false;
    for (const xmlNode* on_delete : model.children(p.end, "OnDelete"))
      cascade = cascade || Model::attribute(on_delete, "Action") == "Cascade";
    lines.push_back("IF OBJECT_ID(N'" + literal_text(bracketed(dt->schema) + "." + bracketed(name)) +
                    "', N'F') IS NULL\nALTER TABLE " + bracketed(dt->schema) + "." + bracketed(dt->name) +
                    " ADD CONSTRAINT " + bracketed(name) + " FOREIGN KEY (" + d.columns + ") REFERENCES " +
                    bracketed(pt->schema) + "." + bracketed(pt->name) + " (" + p.columns + ")" +
                    (cascade ? " ON DELETE CASCADE" : "") + ";\nGO");
  }
  if (!ssdl && !views.empty()) {
    std::string listed;
    for (const std::string& view : views) listed += (listed.empty() ? "" : ", ") + view;
    lines.push_back("-- views of the model, not created here (no definition in the EDMX): " + listed);
  }
  std::string script;
  for (std::size_t i = 0; i < lines.size(); ++i) script += (i ? "\n" : "") + lines[i];
  return script + "\n";
}

}  // namespace tavrel::pack

extern "C" __attribute__((visibility("default"))) tavrel::pack::EdmxReadFn tavrel_edmx_reader() {
  return &tavrel::pack::read_model;
}
