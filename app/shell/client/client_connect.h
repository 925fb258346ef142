// The client's road from the on button to a starting session: the cloud
// requests client_pairing and client_connect, their answers, the password
// question, StartVpnClient, and the end-of-connection report.
//
// Threads: StartClientConnect runs on the UI thread or the pairing thread;
// OnClientCloudResponse on the request's own thread (the cloud request
// client calls it); StartVpnClient from any of the three. Every answer is
// acted upon only while ClientState is 1 and only for the server it was
// asked for; the move to 3 is a compare-exchange, so an off in between
// leaves nothing running. The report zeroes session_con_id in the same step
// that reads it, so each counted connection is reported once.
#pragma once

#include <string>
#include <string_view>

namespace zr {

// The caller has put ClientState at 1 and a server is selected.
void StartClientConnect();
void RequestClientPairing();
void RequestClientConnect();
void OnClientCloudResponse(const std::string& name, const std::string& body);
void StartVpnClient();
// Reports the ending connection when the service counted one (session_con_id
// not 0); nothing otherwise.
void ReportEndConnect(std::string_view reason);

// The message box after a 413 answer (the status line shows the text alone).
inline constexpr const char* kActivationSentence =
    " A notification has been sent to the server device to request activation. Try again after server is "
    "activated.";

}  // namespace zr
