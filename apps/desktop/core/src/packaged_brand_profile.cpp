#include "packaged_brand_profile.hpp"

namespace kestrelon::desktop {

// The profile of the maker's own brand. The company texts, telephone number and links are the
// packaging's to supply; the program relies only on the keys and their types.
const char* const kPackagedBrandProfile = R"json({
  "productName": "Kestrelon",
  "phone": "+00 000 0000 0000",
  "id": "brivel",
  "displayName": "Brivel",
  "macosBundleIdentifier": "app.kestrelon.macos",
  "desktopIdentifier": "com.brivel.kestrelon",
  "updateBaseURL": "https://downloads.brivel.example/quorvane/kestrelon/",
  "contactURL": "mailto:sales@brivel.example",
  "locales": {
    "en": {
      "companyName": "Brivel Technology Co., Ltd.",
      "introduction": "Brivel builds tools that help teams understand how they use AI coding agents.",
      "mission": "Make the cost of AI-assisted work visible to the people doing it.",
      "headquarters": "Brivel headquarters",
      "websiteURL": "https://www.brivel.example/en/",
      "websiteDisplayText": "www.brivel.example",
      "contactDisplayText": "sales@brivel.example",
      "missionLabel": "Mission"
    },
    "zh": {
      "companyName": "Brivel 科技有限公司",
      "introduction": "Brivel 为团队打造了解 AI 编程助手使用情况的工具。",
      "mission": "让 AI 辅助工作的成本对使用者清晰可见。",
      "headquarters": "Brivel 总部",
      "websiteURL": "https://www.brivel.example/zh/",
      "websiteDisplayText": "www.brivel.example",
      "contactDisplayText": "sales@brivel.example",
      "missionLabel": "使命"
    }
  }
})json";

}  // namespace kestrelon::desktop
