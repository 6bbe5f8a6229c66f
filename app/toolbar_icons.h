#pragma once
// The toolbar's pictures and the program's icon, painted rather than loaded
// so they stay sharp at any scale.
#include <QIcon>

// The picture of a toolbar command, or a null icon for an unknown id.
QIcon toolbarIcon(int commandId);
QIcon applicationIcon();
