/*
 * Picks a language and fetches message texts from that language's bundle, trying English when the
 * language lacks the message. A tray key goes from its enum position to a name, from the name to a
 * message id and from there to the formatted text, while wizard notes get their id from a dotted
 * key. Each bundle is made on first use and shared afterwards; the pages are handed the catalogue
 * texts unparsed. Languages and keys both serve as table indexes, so the order of their enums must
 * match the tables.
 */
#include "desktop/src/words/words.hpp"

#include <array>
#include <mutex>

namespace tavrel::desktop {

// The index is the position in the Language enum: English 0, French 1, Spanish 2. The generated
// table has to keep that order.
std::string_view catalogue_source(std::size_t index);  // generated from catalogues/*.ftl

namespace {

// Position alone ties a name to its Key: kConnectedEnds and "ConnectedEnds" are both at index 2. A
// new key needs its name at the same place here and a higher kKeyCount. Too many names do not
// compile, but too few do, leaving empty names at the end.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "Checking", "Connected", "ConnectedEnds", "VpnOff", "VpnSignInEnded", "VpnNotInstalled",
    "VpnOtherProfile", "SessionExpired", "NoRoutes", "PortalDown", "GitlabDown", "NeedsRepair", "NeedsLook",
    "CliMissing", "CliOutdated", "UnknownState", "Tooltip", "InDays", "InHours", "InMinutes", "EndsOn",
    "Repair", "ReviewChecks", "SignIn", "SignInVpn", "TurnOnVpn", "FinishSetup", "Update", "UpdateTo", "Vpn",
    "StartAtLogin", "MySite", "SiteRunning", "SiteStopped", "Start", "Stop", "OpenSite", "OpenNg",
    "CreateVm", "Tools", "ToolPortal", "AllTools", "OpenTavrel", "OpenPortal", "Admin", "Version", "Quit",
    "NoteOutdated", "ButtonUpdate", "NoteVpnEnds", "NoteVpnEndsBody", "ButtonRenew", "NoteVpnEnded",
    "NoteVpnEndedBody", "ButtonSignInAgain", "NoteSessionEnds", "NoteEndsBody", "NoteSessionEnded",
    "NoteSessionEndedBody", "ButtonSignIn", "NoteNeedsYou", "NoteDetails", "ButtonOpen", "NoteVmStopped",
    "NoteConfirmBrowser", "NoteConfirmBrowserBody", "NoteVmStoppedBody", "NoteWhatsNew", "NoteWhatsNewBody",
    "ButtonWhatsNew", "NoteTaskFailed", "NoteAppUpdate", "NoteAppUpdateBody", "NoteAppPackageBody",
    "ButtonUpdateApp", "NoteUpdatesAvailable", "NoteUpdatesAvailableBody", "NoteSiteRepair",
    "NoteSiteRepairBody", "NoteSiteBusy", "NoteSiteBusyBody", "NoteAppUpdateReady", "NoteAppUpdateWaitsTask",
    "NoteDevResumes", "NoteDevResumesBody", "NoteAutoUpdateFails", "NoteAutoUpdateFailsBody", "TaskVpnOn",
    "DoneVpnOn", "TaskVpnOff", "DoneVpnOff", "TaskRepair", "DoneRepair", "TaskSignIn", "DoneSignIn",
    "TaskRenew", "DoneRenew", "TaskSetup", "DoneSetup", "TaskUpdate", "DoneUpdate", "TaskVmStart",
    "DoneVmStart", "TaskVmStop", "DoneVmStop", "TaskVmCreate", "DoneVmCreate", "TaskVmApply", "DoneVmApply",
    "TaskComponents", "DoneComponents", "TaskWsStart", "DoneWsStart", "TaskWsOpen", "DoneWsOpen",
    "TaskSiteCopy", "DoneSiteCopy", "TaskDbOpen", "DoneDbOpen", "TaskVmRdp", "DoneVmRdp", "TaskVmPowershell",
    "DoneVmPowershell", "TaskVmUpdate", "DoneVmUpdate", "TaskVmRollback", "DoneVmRollback", "TaskSiteRepair",
    "DoneSiteRepair", "TaskSupportOpen", "DoneSupportOpen", "TaskSupportClose", "DoneSupportClose",
    "TaskVmRestore", "DoneVmRestore", "TaskSiteDev", "DoneSiteDev", "TaskDevFix", "DoneDevFix",
    "TaskDevDefender", "DoneDevDefender", "TaskVmRecreate", "DoneVmRecreate", "TaskSiteDbCopy",
    "DoneSiteDbCopy", "TaskSiteDbOpen", "DoneSiteDbOpen", "TaskSiteDbRepair", "DoneSiteDbRepair",
    "TaskSiteDbAccess", "DoneSiteDbAccess", "TaskVmRestoreRead", "DoneVmRestoreRead", "TaskVmRestoreUndo",
    "DoneVmRestoreUndo", "TaskVmRemove", "DoneVmRemove", "TooltipSupport", "TooltipSupportUnlimited",
    "StopRemoteHelp",
};

// Each language's bundle is parsed when a message of that language is first asked for: a tray
// that speaks English never holds the parsed French and Spanish catalogues (several hundred kB
// each, for the life of the program).
template <Language L, PluralRules R>
const FluentBundle& bundle_of() {
  // Each instantiation has its own static, which is initialised once even if several threads make
  // the first call together. The bundle is not deleted, so the reference stays good while other
  // statics are destroyed at exit.
  static const FluentBundle* made = new FluentBundle(R, catalogue_text(L));
  return *made;
}

const FluentBundle& bundle(Language language) {
  switch (language) {
    case Language::kFrench: return bundle_of<Language::kFrench, PluralRules::kFrench>();
    case Language::kSpanish: return bundle_of<Language::kSpanish, PluralRules::kSpanish>();
    case Language::kEnglish: break;
  }
  return bundle_of<Language::kEnglish, PluralRules::kEnglish>();
}

}  // namespace

std::string_view language_tag(Language language) {
  switch (language) {
    case Language::kFrench: return "fr";
    case Language::kSpanish: return "es";
    case Language::kEnglish: break;
  }
  return "en";
}

std::string_view catalogue_text(Language language) { return catalogue_source(static_cast<std::size_t>(language)); }

// The index is not checked, so a Key cast from a number must be below kKeyCount.
std::string_view key_name(Key key) { return kKeyNames[static_cast<std::size_t>(key)]; }

std::string key_message_id(Key key) {
  std::string id = "tray";
  for (char c : key_name(key)) {
    // Each capital starts a new word, which is why the names write "Vm" and "Rdp" with one
    // capital: "TaskVmRdp" becomes "tray-task-vm-rdp".
    if (c >= 'A' && c <= 'Z') {
      id.push_back('-');
      id.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      id.push_back(c);
    }
  }
  return id;
}

std::optional<Language> language_from_tag(std::string_view tag) {
  // "fr_CA.UTF-8" is cut to "fr". With no separator find_first_of gives npos and the whole tag
  // stays, so "french" matches nothing; "-fr" leaves an empty part and matches nothing either.
  tag = tag.substr(0, tag.find_first_of("_.@-"));
  std::string lower(tag);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "en") return Language::kEnglish;
  if (lower == "fr") return Language::kFrench;
  if (lower == "es") return Language::kSpanish;
  return std::nullopt;
}

Language choose_language(std::string_view setting, std::string_view system_tag) {
  if (auto chosen = language_from_tag(setting)) return *chosen;
  return language_from_tag(system_tag).value_or(Language::kEnglish);
}

std::string system_language_tag(const Env& env) {
  if (auto language = env.get_nonempty("LANGUAGE")) {
    const std::string_view first = language->substr(0, language->find(':'));
    // LANGUAGE may list several languages, and "es:fr" gives "es". When the list starts with a
    // colon the first entry is empty and the variables below decide.
    if (!first.empty()) return std::string(first);
  }
  // The first variable with a value ends the search even if it names none of the three languages:
  // de_DE in LC_MESSAGES hides fr_FR in LANG, and choose_language then settles on English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env.get_nonempty(name)) return std::string(*value);
  }
  return {};
}

std::optional<std::string> format_message(Language language, std::string_view id, const WordArgs& args) {
  if (auto text = bundle(language).format(id, args)) return text;
  // When the language is English its bundle has just been asked, so there is nothing left to try.
  return language == Language::kEnglish ? std::nullopt : bundle(Language::kEnglish).format(id, args);
}

std::string tray_text(Key key, Language language, const WordArgs& args) {
  const std::string id = key_message_id(key);
  return format_message(language, id, args).value_or(id);
}

std::string tray_text_with_args(Key key, Language language, std::initializer_list<WordPair> pairs) {
  WordArgs args;
  // Overwriting makes the later of two equal names hold; a plain insert would keep the first.
  for (const auto& [name, value] : pairs) args.insert_or_assign(std::string(name), value);
  return tray_text(key, language, args);
}

// The message has to call its number `$n` for the value to reach it.
std::string tray_text_with_count(Key key, Language language, double n) { return tray_text(key, language, {{"n", n}}); }

std::string message_id_from_key(std::string_view key) {
  std::string id;
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    const bool ascii_word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id.push_back(ascii_word ? static_cast<char>(c) : '-');
    // A character of several bytes becomes one "-".
    std::size_t len = 1;
    // The first byte of a UTF-8 character tells its length. "é" is the bytes C3 A9, so the step is
    // 2 and one "-" stands for both.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // The step is limited to what remains, so a character cut off at the end does not carry `i`
    // past the key.
    i += std::min(len, key.size() - i);
  }
  return id;
}

std::string wizard_note_text(Language language, std::string_view key) {
  // "needs_you" is looked up as "wizard-note-needs_you". On failure the caller gets its own key
  // back, without the prefix.
  return format_message(language, message_id_from_key("wizard.note." + std::string(key))).value_or(std::string(key));
}

PageStrings load_strings(std::string_view setting, std::span<const std::string> languages) {
  std::optional<Language> chosen = language_from_tag(setting);
  // The loop stops at the first match: for "system" with de-DE, fr-CA and en-US, the second entry
  // gives French and the third is not read.
  for (std::size_t i = 0; !chosen && i < languages.size(); ++i) chosen = language_from_tag(languages[i]);
  const Language language = chosen.value_or(Language::kEnglish);
  // The two catalogue fields are views and own nothing. For English both show the same text.
  return {std::string(language_tag(language)), catalogue_text(language), catalogue_text(Language::kEnglish)};
}

}  // namespace tavrel::desktop
