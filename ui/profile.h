#pragma once
// The per-user profile: QSettings(kProfileOrganization, kProfileApplication).
inline constexpr char kProfileOrganization[] = "Tavrex";
inline constexpr char kProfileApplication[] = "Kelvanto";
