#include "station/unit_book.h"

#include <algorithm>
#include <utility>

#include "platform/trace.h"
#include "station/heartbeat.h"
#include "station/texts.h"

namespace pelmo::station {

UnitBook::UnitBook(std::unique_ptr<SerialAllocator> serials) : m_serials(std::move(serials)) {}

int UnitBook::ProposedLocked() const {
  // What the next press of lane 1 takes: its unit's own serial, one given back, or the next.
  if (const auto kept = m_kept.find(1); kept != m_kept.end()) return kept->second;
  return m_returned.empty() ? m_next : *m_returned.begin();
}

int UnitBook::proposed() const {
  const std::lock_guard lock(m_mutex);
  return m_typed ? *m_typed : ProposedLocked();
}

void UnitBook::SetSerial(int serial, bool typed) {
  const std::lock_guard lock(m_mutex);
  // The proposed serial handed back as it was changes nothing; any other number is the operator's.
  if (!typed && serial == (m_typed ? *m_typed : ProposedLocked())) return;
  m_typed = serial;
  m_next = serial;
  m_returned.clear();
  m_kept.clear();
}

void UnitBook::Propose(int serial, StationUi& ui) {
  {
    const std::lock_guard lock(m_mutex);
    m_next = serial;
    m_returned.clear();
    m_kept.clear();
    m_typed.reset();
  }
  ui.SerialChanged(serial);
}

int UnitBook::NextFreeLocked(record::Record* record) {
  int floor = m_next;
  if (!m_bound.empty()) floor = std::max(floor, m_bound.rbegin()->first + 1);
  return m_serials->Peek(record, floor);
}

record::Result<UnitClaim> UnitBook::Claim(record::Record* record, const record::SerialHolder& holder) {
  const std::lock_guard lock(m_mutex);
  UnitClaim claim;
  claim.holder = holder;
  record::Result<int> held;
  if (m_typed && (*m_typed < record::kFirstSerial || *m_typed > record::kLastSerial)) {
    // Refused by the burn before anything is asked or held; the edit keeps what was typed.
    claim.typed = true;
    claim.serial = *m_typed;
    m_typed.reset();
    return {claim, ""};
  }
  if (m_typed) {
    claim.typed = true;
    held = m_serials->Hold(record, holder, *m_typed, HoldMode::Exactly);
    if (!held.ok()) return {claim, held.error};
    m_typed.reset();
  } else if (const auto kept = m_kept.find(holder.lane); kept != m_kept.end() || !m_returned.empty()) {
    // The lane's unit pressed again takes its own serial back; else one given back goes first.
    int serial = 0;
    if (kept != m_kept.end()) {
      serial = kept->second;
      m_kept.erase(kept);
    } else {
      serial = *m_returned.begin();
      m_returned.erase(m_returned.begin());
    }
    held = m_serials->Hold(record, holder, serial, HoldMode::Exactly);
    if (!held.ok()) held = m_serials->Hold(record, holder, m_next, HoldMode::NextFrom);
  } else {
    held = m_serials->Hold(record, holder, m_next, HoldMode::NextFrom);
  }
  if (!held.ok()) return {claim, held.error};
  claim.serial = held.value;
  if (claim.usedUp()) {
    // Nothing past the range is ever held or asked of the server; the burn says the range is used up.
    (void)m_serials->Release(record, holder, held.value);
    return {claim, ""};
  }
  claim.held = true;
  m_next = std::max(m_next, held.value + 1);
  return {claim, ""};
}

bool UnitBook::BoundLocked(int serial, record::Record* record) {
  if (m_bound.contains(serial)) return true;
  if (!record) return false;
  const auto binding = record->SerialBinding(serial);
  return !binding.ok() || binding.value.has_value();  // unknown counts as bound: a gap, never a twin
}

record::Result<std::optional<record::ChipSerial>> UnitBook::OwnSerialLocked(const std::string& chipId,
                                                                           record::Record* record) {
  if (record) return record->SerialOfChip(chipId);
  for (auto it = m_bound.rbegin(); it != m_bound.rend(); ++it) {
    if (it->second == chipId) return {record::ChipSerial{it->first, false, "", ""}, ""};
  }
  return {std::nullopt, ""};
}

Admission UnitBook::Admit(UnitClaim& claim, const std::string& chipId, record::Record* record, StationUi& ui) {
  Admission admission;
  {
    const std::lock_guard lock(m_mutex);
    // Two probes that reach one unit (a cabling fault) would give it two serials.
    if (const auto busy = m_chips.find(chipId); busy != m_chips.end() && busy->second != claim.holder.lane) {
      admission.verdict = Admission::Verdict::ChipBusy;
      admission.busyLane = busy->second;
      return admission;
    }
    // Another station of the same record sees none of this book: the record tells its burns that
    // have begun and not ended, while that station still beats.
    if (record) {
      const auto running =
          record->ChipBurningElsewhere(chipId, claim.holder.station, std::chrono::system_clock::now() - kRunningWithin);
      if (!running.ok()) {
        admission.verdict = Admission::Verdict::RecordError;
        admission.error = running.error;
        return admission;
      }
      if (running.value) {
        admission.verdict = Admission::Verdict::ChipBusy;
        admission.busyLane = running.value->lane;
        admission.busyStation = running.value->name.empty() ? running.value->station : running.value->name;
        return admission;
      }
    }
    const auto own = OwnSerialLocked(chipId, record);
    if (!own.ok()) {
      admission.verdict = Admission::Verdict::RecordError;
      admission.error = own.error;
      return admission;
    }
    admission.own = own.value;
  }
  // A unit keeps its identity: its label is on its housing. Another serial only when the operator
  // typed it and says so (asked without the book locked: the box waits for a person).
  if (claim.typed && admission.own && admission.own->carried && admission.own->serial != claim.serial) {
    if (!ui.Confirm({TextId::ConfirmReserialise, {std::to_string(admission.own->serial), std::to_string(claim.serial)}})) {
      admission.verdict = Admission::Verdict::KeepsSerial;
      return admission;
    }
    admission.reserialised = true;
  }
  int replacedBy = 0;
  bool tookOwn = false;
  {
    const std::lock_guard lock(m_mutex);
    if (!claim.typed && admission.own && admission.own->serial != claim.serial) {
      // The chip takes its own serial back; the one proposed goes to the next unit.
      const auto held = m_serials->Hold(record, claim.holder, admission.own->serial, HoldMode::Exactly);
      if (!held.ok()) {
        admission.verdict = Admission::Verdict::RecordError;
        admission.error = held.error;
        return admission;
      }
      if (claim.held) {
        const std::string error = m_serials->Release(record, claim.holder, claim.serial);
        if (error.empty()) m_returned.insert(claim.serial);
        else platform::Trace("serials: " + error + "\n");
      }
      claim.serial = admission.own->serial;
      claim.held = true;
      tookOwn = true;
    }
    std::string boundChip;
    if (const auto bound = m_bound.find(claim.serial); bound != m_bound.end()) boundChip = bound->second;
    if (boundChip.empty() && record) {
      const auto binding = record->SerialBinding(claim.serial);
      if (!binding.ok()) {
        admission.verdict = Admission::Verdict::RecordError;
        admission.error = binding.error;
        return admission;
      }
      if (binding.value) boundChip = binding.value->chipId;
    }
    if (!boundChip.empty() && boundChip != chipId) {
      if (claim.typed) {
        admission.boundChip = boundChip;
        admission.suggested = NextFreeLocked(record);
        admission.verdict = admission.suggested > record::kLastSerial ? Admission::Verdict::UsedUp : Admission::Verdict::SerialBound;
        return admission;
      }
      // The proposed serial stays with the chip it is bound to; this unit takes the next free one.
      const std::string error = m_serials->Commit(record, claim.holder, claim.serial);
      if (!error.empty()) platform::Trace("serials: " + error + "\n");
      // A serial given back goes first, so no gap is left behind it; one bound meanwhile (a lane's
      // own serial given back by a unit that never reached its chip) is not.
      record::Result<int> held{0, "none given back"};
      while (!m_returned.empty() && !held.ok()) {
        const int back = *m_returned.begin();
        m_returned.erase(m_returned.begin());
        if (back == claim.serial || BoundLocked(back, record)) continue;
        held = m_serials->Hold(record, claim.holder, back, HoldMode::Exactly);
      }
      if (!held.ok()) held = m_serials->Hold(record, claim.holder, NextFreeLocked(record), HoldMode::NextFrom);
      if (!held.ok()) {
        claim.held = false;
        admission.verdict = Admission::Verdict::RecordError;
        admission.error = held.error;
        return admission;
      }
      admission.boundChip = boundChip;
      if (held.value > record::kLastSerial) {
        (void)m_serials->Release(record, claim.holder, held.value);
        claim.held = false;
        admission.verdict = Admission::Verdict::UsedUp;
        return admission;
      }
      replacedBy = held.value;
      m_next = std::max(m_next, held.value + 1);
    }
    m_chips[chipId] = claim.holder.lane;
    claim.chipId = chipId;
  }
  if (tookOwn) ui.SerialChanged(claim.serial);
  if (replacedBy) {
    ui.AppendText({TextId::SerialReassigned, {std::to_string(claim.serial), admission.boundChip, std::to_string(replacedBy)}});
    claim.serial = replacedBy;
    ui.SerialChanged(replacedBy);
  }
  return admission;
}

int UnitBook::Settle(UnitClaim& claim, const UnitOutcome& outcome, record::Record* record, StationUi& ui) {
  int next = 0;
  {
    const std::lock_guard lock(m_mutex);
    if (!claim.chipId.empty()) {
      if (const auto busy = m_chips.find(claim.chipId); busy != m_chips.end() && busy->second == claim.holder.lane) {
        m_chips.erase(busy);
      }
    }
    // Only where no record can tell later: the memory stays as small as the failures without one.
    if (outcome.issued && !claim.chipId.empty() && (!record || !outcome.recorded)) m_bound[claim.serial] = claim.chipId;
    if (claim.held) {
      std::string error;
      if (outcome.takenElsewhere) {
        // Another chip holds it at the server; the record only learns that it was skipped.
        error = m_serials->Commit(record, claim.holder, claim.serial);
      } else if (outcome.carried || (outcome.issued && !outcome.recorded)) {
        // Bound for good where the record cannot tell: never offered again.
        error = m_serials->Commit(record, claim.holder, claim.serial);
        m_next = std::max(m_next, claim.serial + 1);
      } else {
        // Not carried: a serial issued to the unit waits for it on its lane (another chip is moved
        // on to the next free serial when admitted); one never issued goes to the next unit.
        error = m_serials->Release(record, claim.holder, claim.serial);
        if (error.empty() && outcome.issued) m_kept[claim.holder.lane] = claim.serial;
        if (error.empty() && !outcome.issued) m_returned.insert(claim.serial);
      }
      if (!error.empty()) platform::Trace("serials: " + error + "\n");
      claim.held = false;
    }
    if (outcome.takenElsewhere) {
      m_next = std::max(m_next, claim.serial + 1);
      if (m_typed == claim.serial) m_typed.reset();
    }
    next = m_typed ? *m_typed : ProposedLocked();
  }
  ui.SerialChanged(next);
  return next;
}

}  // namespace pelmo::station
