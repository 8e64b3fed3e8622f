/*
 * Looks up window words and station texts through Qt's translators, once InstallTranslation has
 * loaded the language's file from the program's resources. Text fetched before that call keeps its
 * earlier wording.
 */
#include "app/translation.h"

#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

namespace pelmo::app {

QString Tr(const char* text) { return QCoreApplication::translate(kWindowContext, text); }

QString RenderText(const station::OperatorText& text) {
  std::vector<std::string> args = text.args;
  // Nested texts are rendered first and follow the plain arguments: with two arguments and one
  // part, the part is the third.
  for (const auto& part : text.parts) args.push_back(RenderText(part).toStdString());
  const QString pattern = QCoreApplication::translate(kTextTableContext, station::TextPattern(text.id));
  return QString::fromStdString(station::FillPattern(pattern.toStdString(), args));
}

QString TranslationFile(const std::string& language) {
  if (language == kSourceLanguage) return {};
  return QStringLiteral(":/i18n/pelmo_%1.qm").arg(QString::fromStdString(language));
}

QString InstallTranslation(const std::string& language) {
  const QString file = TranslationFile(language);
  if (file.isEmpty()) return {};
  // Lives as long as the application, which keeps a pointer to it.
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  // On failure the unique pointer still owns the translator and deletes it.
  if (!QFile::exists(file) || !translator->load(file)) return QStringLiteral("cannot load the translation ") + file;
  QCoreApplication::installTranslator(translator.release());
  return {};
}

}  // namespace pelmo::app
