// The services' entries of the request table and their session hooks.
#include "services/request_services.h"

#include <iterator>

#include "server/request_table.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

// Sorted by code. The smallest frame is the end of the last fixed field a handler reads; the handlers check every
// further field and list against the frame themselves.
constexpr RequestEntry kServiceRequests[] = {
    {kMsgTxtOpen, TxtCmdOpen, kOpenRequestLength, 0},
    {kMsgTxtClose, TxtCmdClose, 16, kRequestCloseSuspend},
    {kMsgTxtRead, TxtCmdRead, 32, 0},
    {kMsgTxtWrite, TxtCmdWrite, 32, 0},
    {kMsgTxtUpdate, TxtCmdUpdate, 24, 0},
    {kMsgTxtDelete, TxtCmdDelete, 25, 0},
    {kMsgTxtSetEof, TxtCmdSetEof, 28, 0},
    {kMsgTxtSeekEof, TxtCmdSeekEof, 16, 0},
    {kMsgTxtGetPosition, TxtCmdGetPosition, 25, 0},
    {kMsgTxtReposition, TxtCmdReposition, 28, 0},
    {kMsgTxtFlush, TxtCmdFlush, 16, 0},
    {kMsgTxtUnlock, TxtCmdUnlock, 16, 0},
    {kMsgTxtPrep, TxtCmdPrep, kOpenRequestLength, 0},
};

SessionHooks ServiceHooks() {
  SessionHooks hooks;
  hooks.closeTxtFiles = CloseAllTxtFiles;
  return hooks;
}

}  // namespace

void InstallRequestServices() {
  static const SessionHooks hooks = ServiceHooks();
  InstallServiceRequests(kServiceRequests, std::size(kServiceRequests), &hooks);
}

}  // namespace talfm
