#pragma once
// The desktop program's words in English, French and Spanish: three Fluent catalogues kept in
// the program, formatted here for the tray and handed whole to the pages, which format their
// own words.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/words/fluent.hpp"

namespace tavrel::desktop {

/// The three languages, English first (the fallback everywhere).
enum class Language { kEnglish, kFrench, kSpanish };

/// The tag of a language: "en", "fr" or "es".
std::string_view language_tag(Language language);

/// The whole catalogue text of a language.
std::string_view catalogue_text(Language language);

/// The named values of one message.
using WordArgs = FluentArgs;

/// The tray's words, one per `tray-` message, in the catalogues' order.
enum class Key {
  kChecking, kConnected, kConnectedEnds, kVpnOff, kVpnSignInEnded, kVpnNotInstalled, kVpnOtherProfile,
  kSessionExpired, kNoRoutes, kPortalDown, kGitlabDown, kNeedsRepair, kNeedsLook, kCliMissing, kCliOutdated,
  kUnknownState, kTooltip, kInDays, kInHours, kInMinutes, kEndsOn, kRepair, kReviewChecks, kSignIn,
  kSignInVpn, kTurnOnVpn, kFinishSetup, kUpdate, kUpdateTo, kVpn, kStartAtLogin, kMySite, kSiteRunning,
  kSiteStopped, kStart, kStop, kOpenSite, kOpenNg, kCreateVm, kTools, kToolPortal, kAllTools, kOpenTavrel,
  kOpenPortal, kAdmin, kVersion, kQuit, kNoteOutdated, kButtonUpdate, kNoteVpnEnds, kNoteVpnEndsBody,
  kButtonRenew, kNoteVpnEnded, kNoteVpnEndedBody, kButtonSignInAgain, kNoteSessionEnds, kNoteEndsBody,
  kNoteSessionEnded, kNoteSessionEndedBody, kButtonSignIn, kNoteNeedsYou, kNoteDetails, kButtonOpen,
  kNoteVmStopped, kNoteConfirmBrowser, kNoteConfirmBrowserBody, kNoteVmStoppedBody, kNoteWhatsNew,
  kNoteWhatsNewBody, kButtonWhatsNew, kNoteTaskFailed, kNoteAppUpdate, kNoteAppUpdateBody,
  kNoteAppPackageBody, kButtonUpdateApp, kNoteUpdatesAvailable, kNoteUpdatesAvailableBody, kNoteSiteRepair,
  kNoteSiteRepairBody, kNoteSiteBusy, kNoteSiteBusyBody, kNoteAppUpdateReady, kNoteAppUpdateWaitsTask,
  kNoteDevResumes, kNoteDevResumesBody, kNoteAutoUpdateFails, kNoteAutoUpdateFailsBody, kTaskVpnOn,
  kDoneVpnOn, kTaskVpnOff, kDoneVpnOff, kTaskRepair, kDoneRepair, kTaskSignIn, kDoneSignIn, kTaskRenew,
  kDoneRenew, kTaskSetup, kDoneSetup, kTaskUpdate, kDoneUpdate, kTaskVmStart, kDoneVmStart, kTaskVmStop,
  kDoneVmStop, kTaskVmCreate, kDoneVmCreate, kTaskVmApply, kDoneVmApply, kTaskComponents, kDoneComponents,
  kTaskWsStart, kDoneWsStart, kTaskWsOpen, kDoneWsOpen, kTaskSiteCopy, kDoneSiteCopy, kTaskDbOpen,
  kDoneDbOpen, kTaskVmRdp, kDoneVmRdp, kTaskVmPowershell, kDoneVmPowershell, kTaskVmUpdate, kDoneVmUpdate,
  kTaskVmRollback, kDoneVmRollback, kTaskSiteRepair, kDoneSiteRepair, kTaskSupportOpen, kDoneSupportOpen,
  kTaskSupportClose, kDoneSupportClose, kTaskVmRestore, kDoneVmRestore, kTaskSiteDev, kDoneSiteDev,
  kTaskDevFix, kDoneDevFix, kTaskDevDefender, kDoneDevDefender, kTaskVmRecreate, kDoneVmRecreate,
  kTaskSiteDbCopy, kDoneSiteDbCopy, kTaskSiteDbOpen, kDoneSiteDbOpen, kTaskSiteDbRepair, kDoneSiteDbRepair,
  kTaskSiteDbAccess, kDoneSiteDbAccess, kTaskVmRestoreRead, kDoneVmRestoreRead, kTaskVmRestoreUndo,
  kDoneVmRestoreUndo, kTaskVmRemove, kDoneVmRemove, kTooltipSupport, kTooltipSupportUnlimited,
  kStopRemoteHelp,
};

/// How many keys there are.
inline constexpr std::size_t kKeyCount = 160;

/// The key's name as written above without its "k" ("ConnectedEnds").
std::string_view key_name(Key key);

/// "tray" and the key's name with "-" before each capital, all in small letters.
std::string key_message_id(Key key);

/// The language a tag names: its part before the first "_", ".", "@" or "-", in small letters,
/// when that is "en", "fr" or "es"; none otherwise.
std::optional<Language> language_from_tag(std::string_view tag);

/// The tray's language for the `language` setting; for "system" (or any setting that names no
/// language) the person's own (`system_language_tag`), else English.
Language choose_language(std::string_view setting, std::string_view system_tag = {});

/// The person's language as the system names it: the first entry of LANGUAGE, else LC_ALL,
/// LC_MESSAGES or LANG, the first that is set and not empty; empty when none is.
std::string system_language_tag(const Env& env);

/// The message `id` of `language` formatted with `args`, falling back to English; none when
/// neither has it. Values are set in without directional isolation marks; a missing value shows
/// as {$name}.
std::optional<std::string> format_message(Language language, std::string_view id, const WordArgs& args = {});

/// The key's text in `language` (the message id itself when no catalogue has it).
std::string tray_text(Key key, Language language, const WordArgs& args = {});

/// One named value of a tray text, as a caller lists them.
using WordPair = std::pair<std::string_view, FluentValue>;

/// `tray_text` with values listed as (name, value) pairs; of two pairs with one name the later
/// holds. A braced list of pairs picks this form over the map, which would keep the first.
std::string tray_text_with_args(Key key, Language language, std::initializer_list<WordPair> pairs);
inline std::string tray_text(Key key, Language language, std::initializer_list<WordPair> pairs) {
  return tray_text_with_args(key, language, pairs);
}

/// `tray_text` with the one number `n`.
std::string tray_text_with_count(Key key, Language language, double n);

/// A page key's message id: every character other than an ASCII letter, digit or "_" becomes
/// "-" ("overview.title" gives "overview-title").
std::string message_id_from_key(std::string_view key);

/// The wizard's notification word for `key` ("done", "needs_you", ...); the key itself when no
/// catalogue has it.
std::string wizard_note_text(Language language, std::string_view key);

/// The answer of the pages' `strings` command: the setting's language when it names one, else
/// the first of the page's `languages` that does, else English; {lang, ftl, fallback}.
struct PageStrings {
  std::string lang;
  std::string_view ftl;
  std::string_view fallback;
};
PageStrings load_strings(std::string_view setting, std::span<const std::string> languages);

}  // namespace tavrel::desktop
