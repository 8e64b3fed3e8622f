#pragma once

namespace pelmo::record {

/// The serials a unit may carry: six digits, the first not 0. Every part of the station that
/// checks, hands out, counts or imports a serial takes the range from here.
inline constexpr int kFirstSerial = 100000;
inline constexpr int kLastSerial = 999999;

}  // namespace pelmo::record
