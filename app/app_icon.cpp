#include "app/app_icon.h"

#include <QDir>

// The resource file is compiled into a static library; its initialiser must be called by name.
static void InitResources() { Q_INIT_RESOURCE(pelmo); }

namespace pelmo::app {

QIcon AppIcon() {
  static const bool loaded = (InitResources(), true);
  (void)loaded;
  QIcon icon;
  for (const int size : {16, 32, 48, 256}) {
    icon.addFile(QStringLiteral(":/pelmo/pelmo_%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace pelmo::app
