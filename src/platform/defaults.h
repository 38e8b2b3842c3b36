#pragma once

// Settings of the program, in one place.
namespace ondrel::defaults {

// The server the login screen proposes: the local reference server.
inline constexpr char serverUrl[] = "http://127.0.0.1:8000";
// Realtime connection used when the server's settings do not say otherwise.
inline constexpr char realtimeHost[] = "127.0.0.1";
inline constexpr int realtimePort = 8080;
inline constexpr char realtimeKey[] =
    "4f6e6472656c436c6f75644465764b65794f6e6472656c436c6f756444657631";

} // namespace ondrel::defaults
