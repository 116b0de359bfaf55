// Fans: the model's fan table type and its default fan speed.
//
// Contract:
// - FanTableTypeGet gives the fan table type of the model, 1 to 4. The type
//   is part of the model's description: the key "fan_table_type" of the
//   factory defaults /etc.defaults/qorvinfo.conf, a decimal number. -1 when
//   the key cannot be read (ERR_OPEN, ERR_BUFFER_TOO_SMALL, ...), is absent
//   (ERR_NOT_FOUND) or holds anything but 1 to 4 (ERR_LINE_FORMAT).
// - FanSpeedTypeSet stores the default fan speed under "fan_speed_type" of
//   /etc/qorvinfo.conf, under the settings lock: 0 "high", 1 "low",
//   2 "low_stop". The hardware service applies that key when it starts, and
//   the steps that call this run before the services start, so storing it
//   is what applies it. 0, or -1 (ERR_BAD_PARAMETERS for another type, or
//   the store's error).
#pragma once

inline constexpr const char* QORV_FAN_TABLE_TYPE_KEY = "fan_table_type";
inline constexpr const char* QORV_FAN_SPEED_TYPE_KEY = "fan_speed_type";

inline constexpr int QORV_FAN_SPEED_HIGH = 0;
inline constexpr int QORV_FAN_SPEED_LOW = 1;
inline constexpr int QORV_FAN_SPEED_LOW_STOP = 2;

int FanTableTypeGet();
int FanSpeedTypeSet(int type);
