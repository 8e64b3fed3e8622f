#include "station/station.h"

#include <thread>
#include <utility>

namespace pelmo::station {

Station::Station(StationOptions options, StationUi& ui)
    : m_options(std::move(options)), m_ui(ui), m_exeDir(m_options.exeDir) {
  if (!m_options.pause) {
    m_options.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  }
  UseGuestAccount();
}

void Station::SetCredentials(std::string user, std::string password) {
  m_userName = std::move(user);
  m_password = std::move(password);
}

void Station::UseGuestAccount() {
  SetCredentials(m_options.settings.guestUser, m_options.settings.guestPassword);
}

}  // namespace pelmo::station
