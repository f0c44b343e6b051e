#pragma once
#include "app/features/users/user_dialogs.h"
