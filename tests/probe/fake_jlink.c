/* A probe driver that records every call, so the tests can see the probe sequence the
   station runs: call order, arguments, the IsOpen gate and the closing call. Built a second
   time without JLINK_ReadMem to show how a driver that lacks an export is handled. */
#include <stdio.h>
#include <string.h>

typedef unsigned char U8;
typedef unsigned short U16;
typedef unsigned int U32;

/* Keeps the functions visible to dlsym even if the library is built with hidden symbols by
   default. */
#define EXPORT __attribute__((visibility("default")))

/* This state lives as long as the library stays loaded and is shared by everyone who opens it, so
   calls pile up across sessions until the reset. */
static char calls[4096];
static char isOpen = 1;
static int readResult = 0;

/* Each call becomes one line ending in a newline, which lets a test compare a whole session with a
   single string. */
static void Record(const char* call) {
  strncat(calls, call, sizeof calls - strlen(calls) - 2);
  strcat(calls, "\n");
}

/* Hands out the live buffer, not a copy: later calls add to the text and a reset empties it. */
EXPORT const char* fake_jlink_calls(void) { return calls; }
/* A zero in the first byte is enough to empty the log, since everything that reads or extends it
   stops there. */
EXPORT void fake_jlink_reset(int open, int result) {
  calls[0] = '\0';
  isOpen = (char)open;
  readResult = result;
}

EXPORT void JLINK_SetLogFile(const char* name) {
  char line[128];
  /* Passing a null pointer to %s is undefined, so null is spelled out. */
  snprintf(line, sizeof line, "SetLogFile(%s)", name ? name : "NULL");
  Record(line);
}
/* This and the other fixed answers below turn up in the trace the tests expect, so a change here
   has to be made there too. */
EXPORT U32 JLINK_GetDLLVersion(void) { Record("GetDLLVersion"); return 79401; }
EXPORT int JLINK_GetHardwareVersion(void) { Record("GetHardwareVersion"); return 110000; }
/* The caller's buffer is left untouched, so nothing may be read from it that the caller did not
   put there. */
EXPORT void JLINK_GetFirmwareString(char* s, int size) { (void)s; (void)size; Record("GetFirmwareString"); }
EXPORT U32 JLINK_GetId(void) { Record("GetId"); return 0x2BA01477; }
EXPORT int JLINK_GetSN(void) { Record("GetSN"); return 801000123; }
EXPORT int JLINK_ExecCommand(const char* in, char* out, int size) {
  char line[128];
  /* Only whether there is an output buffer is recorded, because its address would differ from run
     to run. */
  snprintf(line, sizeof line, "ExecCommand(%s,%s,%d)", in ? in : "NULL", out ? "buffer" : "NULL", size);
  Record(line);
  return 0;
}
EXPORT int JLINK_TIF_Select(int tif) {
  char line[64];
  snprintf(line, sizeof line, "TIF_Select(%d)", tif);
  Record(line);
  return 0;
}
EXPORT void JLINK_SetSpeed(U32 speed) {
  char line[64];
  snprintf(line, sizeof line, "SetSpeed(%u)", speed);
  Record(line);
}
EXPORT U16 JLINK_GetSpeed(void) { Record("GetSpeed"); return 4000; }
EXPORT int JLINK_GetDeviceFamily(void) { Record("GetDeviceFamily"); return 3; }
/* NULL means no error. A missing probe is played by JLINK_IsOpen instead, so opening succeeds even
   then. */
EXPORT const char* JLINK_Open(void) { Record("Open"); return NULL; }
EXPORT void JLINK_Close(void) { Record("Close"); }
/* The answer set by the reset decides whether the session goes on to read. */
EXPORT char JLINK_IsOpen(void) { Record("IsOpen"); return isOpen; }
EXPORT int JLINK_Connect(void) { Record("Connect"); return 0; }
EXPORT char JLINK_IsConnected(void) { Record("IsConnected"); return 1; }
EXPORT char JLINK_Halt(void) { Record("Halt"); return 0; }
EXPORT char JLINK_IsHalted(void) { Record("IsHalted"); return 1; }
EXPORT int JLINK_SetResetType(int type) { (void)type; Record("SetResetType"); return 0; }
EXPORT int JLINK_Reset(void) { Record("Reset"); return 0; }
EXPORT void JLINK_Go(void) { Record("Go"); }
EXPORT void JLINK_GoIntDis(void) { Record("GoIntDis"); }
EXPORT U32 JLINK_ReadReg(int reg) { (void)reg; Record("ReadReg"); return 0; }
EXPORT char JLINK_WriteReg(int reg, U32 data) { (void)reg; (void)data; Record("WriteReg"); return 0; }
#ifndef FAKE_JLINK_NO_READMEM
/* Fills the bytes asked for with 0xA0, 0xA1, ... and answers the result the test set. */
EXPORT int JLINK_ReadMem(U32 addr, U32 count, void* data) {
  char line[64];
  snprintf(line, sizeof line, "ReadMem(0x%08X,%u)", addr, count);
  Record(line);
  /* The cast wraps the pattern, so byte 95 is 0xFF and byte 96 is 0x00. The bytes are filled in
     even when the result is a failure, which lets a test see that a failed read's buffer is passed
     on as it was left. */
  for (U32 i = 0; i < count; ++i) ((U8*)data)[i] = (U8)(0xA0 + i);
  return readResult;
}
#endif
/* Nothing is stored; the answer is the full count, as if every byte had been written. */
EXPORT int JLINK_WriteMem(U32 addr, U32 count, const void* data) {
  (void)addr; (void)data; Record("WriteMem"); return (int)count;
}
EXPORT int JLINK_WriteU8(U32 addr, U8 v) { (void)addr; (void)v; Record("WriteU8"); return 0; }
EXPORT int JLINK_WriteU16(U32 addr, U16 v) { (void)addr; (void)v; Record("WriteU16"); return 0; }
EXPORT int JLINK_WriteU32(U32 addr, U32 v) { (void)addr; (void)v; Record("WriteU32"); return 0; }
EXPORT int JLINK_EraseChip(void) { Record("EraseChip"); return 0; }
EXPORT int JLINK_DownloadFile(const char* file, U32 addr) { (void)file; (void)addr; Record("DownloadFile"); return 0; }
EXPORT void JLINK_BeginDownload(U32 flags) { (void)flags; Record("BeginDownload"); }
EXPORT int JLINK_EndDownload(void) { Record("EndDownload"); return 0; }
