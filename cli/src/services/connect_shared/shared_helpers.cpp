/*
 * Decides which gateway settings an agent run gets, and turns a few small values into stored JSON
 * and back. For the settings, `gateway_for_agent_run` first settles whether the agent kind may
 * have a gateway, then `read_gateway_settings` picks gateway and model, a given value before the
 * environment, and `pellow_model` judges the model's form. The stored forms depend on order: that
 * of the writes fixes the text.
 */
#include "cli/src/services/connect_shared/shared_helpers.hpp"

namespace tavrel {
namespace {

bool model_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Takes 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", with at most one "/" that has
// text on both sides: "a/b" and "a" pass, "/b", "a/" and "a/b/c" do not.
bool pellow_model(std::string_view model) {
  if (model.empty() || model.size() > 128) return false;
  const std::size_t slash = model.find('/');
  if (slash != std::string_view::npos) {
    if (slash == 0 || slash + 1 == model.size() || model.find('/', slash + 1) != std::string_view::npos) return false;
  }
  // A "/" is passed over here since its place and number were settled above.
  for (char c : model)
    if (c != '/' && !model_char(c)) return false;
  return true;
}

// One table serves both directions, so a word written is a word read back; its order is also the
// order in which a refused word's message lists the choices.
constexpr records::Variant<RegenerationPart> kParts[] = {
    {"checkpoint", RegenerationPart::kCheckpoint},
    {"sql_login", RegenerationPart::kSqlLogin},
    {"ruriva", RegenerationPart::kRuriva},
};

}  // namespace

std::expected<std::optional<GatewaySettings>, CommandError> read_gateway_settings(
    const std::optional<std::string>& gateway, const std::optional<std::string>& model, const Env& env,
    std::string_view agent_kind) {
  // A given gateway wins even when empty: "" does not fall back to the environment but fails the
  // "pellow" comparison below.
  std::optional<std::string> chosen = gateway;
  if (!chosen) {
    auto v = env.get_nonempty("TAVREL_DISPATCH_GATEWAY");
    if (!v) return std::nullopt;
    chosen = std::string(*v);
  }
  if (*chosen != "pellow" || agent_kind != "claude")
    return fail(exit_code::kUsage, "TAVREL_DISPATCH_GATEWAY currently supports only pellow with a claude author");
  // Likewise a given empty model hides the variable. With neither set the name is "", which
  // `pellow_model` refuses, so a gateway without a model is a usage error.
  std::string name = model.value_or(std::string(env.get("TAVREL_DISPATCH_GATEWAY_MODEL").value_or("")));
  if (!pellow_model(name))
    return fail(exit_code::kUsage,
                "TAVREL_DISPATCH_GATEWAY_MODEL must be a Pellow provider/model, group/name, or model identifier");
  return GatewaySettings{name};
}

std::expected<std::optional<GatewaySettings>, CommandError> gateway_for_agent_run(
    const Env& env, const std::optional<std::string>& gateway, const std::optional<std::string>& model,
    bool only_claude, std::string_view agent_kind) {
  // Returns before the gateway is read, so an unsupported gateway value is no error for such an
  // agent.
  if (only_claude && agent_kind != "claude") return std::nullopt;
  return read_gateway_settings(gateway, model, env, agent_kind);
}

nlohmann::json automatic_check_record(std::string_view id, std::string_view hint) {
  return {{"automatic", true}, {"blocking", false}, {"hint", hint}, {"id", id}, {"ok", false}};
}

nlohmann::ordered_json kept_certificate_json(const KeptCertificate& kept) {
  // The ordered type keeps keys as inserted, where plain `json` would sort them; moving an
  // assignment changes the stored text.
  nlohmann::ordered_json value;
  value["label"] = kept.label;
  value["names"] = kept.names;
  value["ca_cert"] = kept.ca_cert;
  value["ca_key"] = kept.ca_key;
  value["ca_not_after"] = kept.ca_not_after;
  value["leaf_cert"] = kept.leaf_cert;
  value["leaf_key"] = kept.leaf_key;
  value["leaf_not_after"] = kept.leaf_not_after;
  return value;
}

std::optional<KeptCertificate> read_kept_certificate(const records::Node& node) {
  // The array form has no keys, so the order of the reads below must stay that of the stored
  // values.
  records::ObjectReader r(node, "Kept", records::ObjectReader::Form::object_or_array);
  KeptCertificate kept;
  kept.label = r.required<std::string>("label");
  kept.names = r.required<std::vector<std::string>>("names");
  kept.ca_cert = r.required<std::string>("ca_cert");
  kept.ca_key = r.required<std::string>("ca_key");
  kept.ca_not_after = r.required<std::int64_t>("ca_not_after");
  kept.leaf_cert = r.required<std::string>("leaf_cert");
  kept.leaf_key = r.required<std::string>("leaf_key");
  kept.leaf_not_after = r.required<std::int64_t>("leaf_not_after");
  return r.finish(std::move(kept));
}

std::string_view regeneration_part_name(RegenerationPart part) { return records::variant_word(kParts, part); }

std::optional<RegenerationPart> read_regeneration_part(const records::Node& node) {
  return records::variants(kParts)(node);
}

}  // namespace tavrel
