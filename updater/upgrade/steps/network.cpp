// Network and remote-access upgrade steps.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpdateFTPPassivePortRange() { return UPDTStepUnavailable(__func__); }
int UpdateFirewallConf() { return UPDTStepUnavailable(__func__); }
int UpdateMTUKey() { return UPDTStepUnavailable(__func__); }
int UpgradeBondMTUKey() { return UPDTStepUnavailable(__func__); }
int UpdateConvertFTPWriteOnly() { return UPDTStepUnavailable(__func__); }
int UpdateRemoveALB() { return UPDTStepUnavailable(__func__); }
int UpdateConvertFTPBlockIP() { return UPDTStepUnavailable(__func__); }
int UpdateAddRunTelnetInQorvinfo() { return UPDTStepUnavailable(__func__); }
int UpdateIPsdenyforIPv6() { return UPDTStepUnavailable(__func__); }
int UpdateSNMPConfigforIPv6() { return UPDTStepUnavailable(__func__); }
int UpdateFirewallPPPoEConf() { return UPDTStepUnavailable(__func__); }
int UpdateUPnPRouterType() { return UPDTStepUnavailable(__func__); }
int UpdateSNMPLocalCommunity() { return UPDTStepUnavailable(__func__); }
int UpdateDomainDNS() { return UPDTStepUnavailable(__func__); }
