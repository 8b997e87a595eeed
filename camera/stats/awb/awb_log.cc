/*
 * Defines the logging state that the macros share.
 */
#include "camera/stats/awb/awb_log.h"

AwbLogFunction g_awbLogFunction = nullptr;
// At 0, info logs at level 4, debug at 32.
int g_awbDebug = 0;
