/*
 * Turns a dataset into the bytes a simulated meter sends for a file transfer. makeTransferPlan()
 * puts the reply header, two length words and the text into a prefix and passes on one cycle of
 * records for the sender to repeat. Lengths in the prefix are big-endian, while record fields are
 * little-endian pairs of mantissa and decade code, eight bytes each. mixedDataset() builds its
 * test cycle with the same record functions.
 */
#include "sim/transfer_dataset.h"

#include <algorithm>
#include <cmath>

namespace kelvanto::sim {

namespace {
void putU32Be(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void putU32Le(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}
}  // namespace

void putScaledLe(std::vector<uint8_t>& out, int32_t mantissa, uint32_t code) {
    putU32Le(out, static_cast<uint32_t>(mantissa));
    putU32Le(out, code);
}

void putValueLe(std::vector<uint8_t>& out, double value) {
    // Tries the smallest step first: 0.0123 gives 1.23e13 at code 6 and 1.23e10 at code 5, both
    // too large, then 12300000 at code 4 (steps of 1e-9), which is stored.
    for (uint32_t code = 6; code >= 1; --code) {
        const double factor = std::pow(10.0, -3.0 * (code - 1));
        const double m = std::round(value / factor);
        if (std::fabs(m) < 2.0e9) {
            putScaledLe(out, static_cast<int32_t>(m), code);
            return;
        }
    }
    // Even in whole units the value reaches the limit, so it is clamped and keeps only its sign.
    putScaledLe(out, value < 0 ? -2000000000 : 2000000000, 1);
}

std::vector<uint8_t> transferRecord(int kind, const std::vector<double>& values) {
    std::vector<uint8_t> r;
    putScaledLe(r, kind, 1);
    for (double v : values) putValueLe(r, v);
    return r;
}

TransferPlan makeTransferPlan(const TransferDataset& d) {
    TransferPlan plan;
    const uint32_t announced = d.announcedPayload < 0 ? 8u : static_cast<uint32_t>(d.announcedPayload);
    plan.prefix = {0x00, 0x0A, static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    putU32Be(plan.prefix, static_cast<uint32_t>(d.headerText.size()));
    putU32Be(plan.prefix, static_cast<uint32_t>(d.recordBytes));
    plan.prefix.insert(plan.prefix.end(), d.headerText.begin(), d.headerText.end());
    plan.records = d.records;
    // Without a cycle to repeat there is nothing to send, so the count becomes 0.
    plan.recordBytes = d.recordBytes > 0 && !d.records.empty() ? static_cast<uint64_t>(d.recordBytes) : 0;
    return plan;
}

TransferDataset mixedDataset(uint64_t bytes) {
    TransferDataset d;
    d.headerText = "KV-100 load data\nKP-30 Thermal 123456\n";
    std::vector<uint8_t>& r = d.records;
    // 16 + 24 + 56 + 64 + 8 = 168 bytes per cycle.
    const auto add = [&r](const std::vector<uint8_t>& rec) { r.insert(r.end(), rec.begin(), rec.end()); };
    for (int i = 0; i < 24; ++i) {
        add(transferRecord(0, {0.0123 + i * 1e-5}));
        add(transferRecord(1, {0.0124 - i * 1e-6, 0.1 * i}));
        add(transferRecord(2, {0.0123, 0.0131, 0.0117, 6.5, 1.25, 0.000154}));
        add(transferRecord(3, {0.0123, 0.0131, 0.0117, 6.5, 1.25, 0.000154, 0.123}));
        add(transferRecord(9, {}));
    }
    // 24 rounds of 168 bytes make 4032, so asking for 10000 bytes yields 8064 and asking for 1
    // still yields 4032.
    const uint64_t cycle = r.size();
    // Whole cycles, so the stream never ends inside a record.
    const uint64_t whole = bytes == 0 ? 0 : std::max<uint64_t>(1, bytes / cycle) * cycle;
    d.recordBytes = static_cast<int32_t>(std::min<uint64_t>(whole, 0x7FFFFFF8u));
    return d;
}

}  // namespace kelvanto::sim
