// Backup task configuration: the network, local and cloud (S3) backup task
// files, one section per task, read into records and written back one task at
// a time (added, replaced, or replaced and renamed).
//
// Records own their strings (malloc'ed; a caller replacing one frees the old
// string and stores a malloc'ed one). Read-only fields are filled when
// reading and never written back; keys of a section that a record does not
// write survive a write-back because the old section is read first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/szhash.h"

// Task types, the first argument of the read-all and free-all operations.
inline constexpr int QORV_BKP_TYPE_NET = 0;
inline constexpr int QORV_BKP_TYPE_LOCAL = 1;
inline constexpr int QORV_BKP_TYPE_S3 = 2;

inline constexpr const char* QORV_NETBKP_CONF = "/etc/qorvnetbkp.conf";
inline constexpr const char* QORV_LOCALBKP_CONF = "/etc/qorvlocalbkp.conf";
inline constexpr const char* QORV_NETBKPS3_CONF = "/etc/qorvnetbkps3.conf";

// How every entry is written.
inline constexpr const char* QORV_BKP_ENTRY_FORMAT = "\t%s=\"%s\"\n";

// The host MAC name: host name, "_" and the first card's address in
// upper-case hexadecimal. Records keep it in a buffer of this many bytes.
inline constexpr size_t QORV_BKP_HOSTMAC_SIZE = 79;
// Section names longer than this are not taken when reading.
inline constexpr size_t QORV_BKP_SET_NAME_MAX = 194;

// Local destination types ("dest_type": "internal", "usb", "esata",
// "usbbkp", "esatabkp"; anything else reads as -1).
inline constexpr int32_t QORV_LOCALBKP_DEST_INTERNAL = 0;
inline constexpr int32_t QORV_LOCALBKP_DEST_USB = 1;
inline constexpr int32_t QORV_LOCALBKP_DEST_ESATA = 2;
inline constexpr int32_t QORV_LOCALBKP_DEST_USBBKP = 3;
inline constexpr int32_t QORV_LOCALBKP_DEST_ESATABKP = 4;

// A network backup task (/etc/qorvnetbkp.conf). Keys in the comments.
struct QORVNETBKPCONF {
    int32_t lastBkpStatus;       // last_bkp_status (-1)
    int32_t ssh;                 // ssh (0)
    int32_t compression;         // data_compression, or compression when absent (0); written as data_compression
    int32_t blockBkp;            // blockbkp (0)
    int32_t incrBkp;             // incrbkp (0)
    int32_t metadataBkp;         // metadatabkp (1), read only
    int32_t eaBkp;               // qorveabkp (1), read only
    int32_t serverType;          // server_type (1)
    char* szSetName;             // the section header
    char* szServer;              // bkp_server
    char* szServerIP;            // bkp_ip
    char* szUser;                // bkp_auth_user
    char* szServerPass;          // server_pass
    char* szLastBkpTime;         // last_bkp_time
    char* szModule;              // bkp_module
    char* szServerPass2;         // server_pass2, as stored
    char* szFolders;             // bkp_folders
    char* szApps;                // bkp_apps
    int32_t dataVersion;         // data_version: "qvx_3_1" 2, else 1; written "qvx_3_0" / "qvx_3_1"
    char* szServerPass2Plain;    // server_pass2 decrypted; never written (see backup_task.cpp)
    char* szLastBkpUser;         // last_bkp_user
    char* szDestDir;             // dest_directory (host MAC name), read only
    char* szTaskId;              // task_id (host MAC name + "_0"), read only
    int32_t maxConfVersion;      // maxConfVersion (1)
    int32_t bandwidthLimit;      // bandwidthlimit (0)
    int32_t blBandwidthLimitSet; // 1 when bandwidthlimit is present, not empty and not "0"
};

// A cloud backup task (/etc/qorvnetbkps3.conf).
struct QORVNETBKPS3CONF {
    int32_t lastBkpStatus;   // last_bkp_status (-1)
    int32_t ssh;             // ssh (0)
    int32_t incrBkp;         // incrbkp (0)
    int32_t metadataBkp;     // metadatabkp (1), read only
    int32_t eaBkp;           // qorveabkp (1), read only
    int32_t rrs;             // RRS (0)
    char* szSetName;         // the section header
    char* szAccessKey;       // accesskey
    char* szSecretKey;       // secretkey
    char* szLastBkpTime;     // last_bkp_time
    char* szBucketName;      // bucket_name
    char* szFolders;         // bkp_folders
    char* szApps;            // bkp_apps
    char* szDestDir;         // dest_directory (host MAC name), read only
    char* szTaskId;          // task_id (host MAC name + "_0"), read only
    int32_t maxConfVersion;  // maxConfVersion (1)
};

// A local backup task (/etc/qorvlocalbkp.conf).
struct QORVLOCALBKPCONF {
    int32_t destType;        // dest_type (-1)
    int32_t incrBkp;         // incrbkp (0)
    int32_t metadataBkp;     // metadatabkp (1), read only
    int32_t eaBkp;           // qorveabkp (1), read only
    char* szSetName;         // the section header
    char* szDestId;          // dest_id
    char* szDestShare;       // dest_share
    char* szFolders;         // bkp_folders
    char* szApps;            // bkp_apps
    char* szLastBkpTime;     // last_bkp_time
    char* szLastBkpResult;   // last_bkp_result
    char* szDestDir;         // dest_directory ("LocalBackup"), read only
    char* szTaskId;          // task_id (host MAC name + "_0", "" when it cannot be made), read only
    int32_t maxConfVersion;  // maxConfVersion (1)
};

// Writes the host MAC name into `szBuf`: 0 or -1 (logged).
int QORVBkpCreateHostMac(char* szBuf, size_t cbBuf);

// Reads every task of `type` into a new array of record pointers stored in
// `*pppRecords` (absent when there are none): their number, or -1 with
// nothing stored.
int QORVBackupConfGetAll(void*** pppRecords, int type);
// The same for the task file `szFile` holding tasks of `type`.
int QORVBackupConfReadFile(const char* szFile, int type, void*** pppRecords);
// Frees `count` records of `type` and then the array.
void QORVBackupConfFreeAll(void** ppRecords, int count, int type);
// The number of section header lines of `szFile`, 0 when it does not exist,
// -1 (ERR_OPEN, ERR_BAD_PARAMETERS).
int QORVBackupConfSectionCount(const char* szFile);

// Records built from a section's name and its pairs; absent on failure
// (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY, or the host MAC name's failure;
// a local task, whose only field that needs the name is never written, is
// built without it).
QORVNETBKPCONF* QORVNetBkpConfAlloc(const char* szSetName, const SzHash* pHash);
QORVNETBKPS3CONF* QORVNetBkpS3ConfAlloc(const char* szSetName, const SzHash* pHash);
QORVLOCALBKPCONF* QORVLocalBkpConfAlloc(const char* szSetName, const SzHash* pHash);

// Writes one task back: replaces the section `szOldName` (renaming it to the
// record's name when they differ) when it exists with at least one entry,
// else adds the record as a new section (a missing file is made holding it,
// whole before it appears under its name). 0 or -1.
int QORVNetBkpConfSetOne(const char* szOldName, const QORVNETBKPCONF* pConf);
int QORVNetBkpS3ConfSetOne(const char* szOldName, const QORVNETBKPS3CONF* pConf);
int QORVLocalBkpConfSetOne(const char* szOldName, const QORVLOCALBKPCONF* pConf);

void QORVNetBkpConfFree(QORVNETBKPCONF* pConf);
void QORVNetBkpS3ConfFree(QORVNETBKPS3CONF* pConf);
void QORVLocalBkpConfFree(QORVLOCALBKPCONF* pConf);
