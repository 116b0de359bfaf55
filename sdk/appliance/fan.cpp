// Fans: the model's fan table type and its default fan speed.
#include "sdk/appliance/fan.h"

#include <charconv>
#include <cstring>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/settings.h"

int FanTableTypeGet() {
    char value[16] = "";
    const int r = QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, QORV_FAN_TABLE_TYPE_KEY, value, sizeof value, 0);
    // A result of 0 or less from the reader is returned as -1, with the error it set left in
    // place.
    if (r <= 0) return -1;
    int type = 0;
    const char* end = value + strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, type);
    // from_chars must consume the whole value: "", " 2" and "2x" are rejected, as is any number
    // outside 1 to 4.
    if (ec != std::errc() || ptr != end || type < 1 || type > 4) {
        QLIBC_ERR_SET(ERR_LINE_FORMAT);
        return -1;
    }
    return type;
}

int FanSpeedTypeSet(int type) {
    static constexpr const char* kNames[] = {"high", "low", "low_stop"};
    if (type < QORV_FAN_SPEED_HIGH || type > QORV_FAN_SPEED_LOW_STOP) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The constants run 0, 1, 2 in the order of kNames, so the checked type indexes the array
    // directly.
    return QLIBCINFOSetKeyValue(QORV_FAN_SPEED_TYPE_KEY, kNames[type]);
}
