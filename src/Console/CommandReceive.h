#pragma once
// The two command receive threads; start-up runs exactly one of them.
// ConsoleCommandReceive reads command lines from standard input ("quit" ends
// only this thread; so does the end of the input). RemoteCommandReceive takes
// one command per datagram on 127.0.0.1 and ::1 at the command port and
// answers the sender ("quit" stops the server). Both run until the stop flag is set and
// turn the interpreter's exceptions into log lines and replies.

#include <cstdint>
#include <string>

// The command port: 6677, or the port in the environment variable
// NIMBRA_COMMAND_PORT (tests run several servers side by side).
uint16_t CommandPort();

void* ConsoleCommandReceive(void*);
void* RemoteCommandReceive(void*);

// Restarts the server through its init script for the remote command that
// runs (on RemoteCommandReceive's thread only; one already pending is
// joined; InitScriptRestart). Its sender is answered "ERROR" once the
// restart is decided and this server serves on, at once when the server
// stops otherwise meanwhile; when the restart stops this server, after its
// closing: "OK" once a server serves after it (a new one that took over
// said it serves; this one starts again in place; or it stops for a script
// whose stop waits for it, the script's guard standing), "ERROR" when the
// new one ended without serving. The other senders are served in between,
// and what the waiting sender sends meanwhile runs before the server
// closes, its replies sent after that answer, so they keep their order.
void RestartForRemoteSender();

// Writes `text` to the command channel (the other threads' exception echoes).
void WriteCommandChannel(const std::string& text);
