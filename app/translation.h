#pragma once

#include <string>

#include <QString>

#include "station/texts.h"

class QCoreApplication;

namespace pelmo::app {

/// Translation contexts: the window's own texts (window_texts.h) and the station's text table.
inline constexpr const char* kWindowContext = "Window";
inline constexpr const char* kTextTableContext = "TextTable";

/// The languages of the window (setting ui.language); the texts' own language is zh_CN.
inline constexpr const char* kSourceLanguage = "zh_CN";

/// A text of window_texts.h in the window's language.
[[nodiscard]] QString Tr(const char* text);

/// An entry of the station's text table with its arguments, in the window's language. The
/// arguments are filled in as the station fills them: each placeholder once, arguments never
/// read as patterns themselves.
[[nodiscard]] QString RenderText(const station::OperatorText& text);

/// The translation file of a language inside the program (":/i18n/pelmo_<language>.qm"); empty
/// for the source language.
[[nodiscard]] QString TranslationFile(const std::string& language);

/// Loads the window's translation for `language` and installs it on the application. The source
/// language needs none. Returns an empty text on success, otherwise what went wrong.
[[nodiscard]] QString InstallTranslation(const std::string& language);

}  // namespace pelmo::app
