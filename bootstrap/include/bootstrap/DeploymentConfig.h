#pragma once
#include "platform/DeploymentConfig.h"  // the deployment configuration lives in the platform layer
