// What the installer writes: the host manifest bytes, the uninstall entry's values, the icon file and the
// seven languages' messages.
#include "installer/icon.hpp"
#include "installer/setup_data.hpp"
#include "installer/setup_messages.hpp"

#include "allow_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace kr {
namespace {

TEST(HostManifest, IsPrettyPrintedWithTheAllowList) {
  // The allow-list starts with the extension's id; a test build may add the real-browser test's id after it.
  ASSERT_FALSE(allowed_extension_ids().empty());
  // Only the first id is pinned. The manifest below is built from a one-item list made here rather
  // than from allowed_extension_ids(), so the expected bytes hold whether or not a test build
  // appended a second id.
  EXPECT_EQ(allowed_extension_ids().front(), "mgkcnjpaofhdiebklgmcpanjofkhdiem");
  const std::vector<std::string> one = {"mgkcnjpaofhdiebklgmcpanjofkhdiem"};
  // The install path is copied into "path" as given. "type" is always "stdio" in the shown cases,
  // and the single origin has no trailing comma.
  EXPECT_EQ(build_host_manifest("/home/a/.local/share/Kestrova/kestrova-core", one),
            "{\n"
            "  \"name\": \"com.kestrova.core\",\n"
            "  \"description\": \"Kestrova\",\n"
            "  \"path\": \"/home/a/.local/share/Kestrova/kestrova-core\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem/\"\n"
            "  ]\n"
            "}");
}

TEST(HostManifest, EscapesThePathAndListsEveryId) {
  const std::vector<std::string> two = {"mgkcnjpaofhdiebklgmcpanjofkhdiem",
                                        "abcdefghijklmnopabcdefghijklmnop"};
  // The raw string holds backslashes, double quotes and a non-ASCII letter. In the JSON each
  // backslash becomes two and each quote becomes \", while "ë" passes through as its own UTF-8
  // bytes. With two ids, only the first origin line ends in a comma.
  EXPECT_EQ(build_host_manifest(R"(C:\Users\Zoë "Z"\kestrova-core.exe)", two),
            "{\n"
            "  \"name\": \"com.kestrova.core\",\n"
            "  \"description\": \"Kestrova\",\n"
            "  \"path\": \"C:\\\\Users\\\\Zoë \\\"Z\\\"\\\\kestrova-core.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mgkcnjpaofhdiebklgmcpanjofkhdiem/\",\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ]\n"
            "}");
  // A tab in the path must come out as the two-character escape \t, not a raw control byte.
  const std::string with_control = build_host_manifest("/a\tb", {});
  EXPECT_THAT(with_control, testing::HasSubstr("\"path\": \"/a\\tb\",\n"));
  // An empty id list gives "[]" on one line, with no inner line break; the closing brace still has
  // no trailing newline.
  EXPECT_THAT(with_control, testing::EndsWith("\"allowed_origins\": []\n}"));
}

TEST(UninstallEntry, HoldsElevenValuesInOrder) {
  // The folder is the base joined with "Kestrova". The list gives the program file name and the
  // old program's file name, then two more items. Here the last item names a .png.
  const InstallPaths paths =
      install_paths("/home/a/.local/share", {"kestrova-core", "kestrova-core.ancien", "", "kestrova.png"});
  // Program and old program are joined to the folder from the list. The manifest name and the .ico
  // name are fixed: the icon path ends in kestrova.ico even though the list gives a .png.
  EXPECT_EQ(paths.program, "/home/a/.local/share/Kestrova/kestrova-core");
  EXPECT_EQ(paths.manifest, "/home/a/.local/share/Kestrova/com.kestrova.core.json");
  EXPECT_EQ(paths.icon, "/home/a/.local/share/Kestrova/kestrova.ico");
  EXPECT_EQ(paths.old_program, "/home/a/.local/share/Kestrova/kestrova-core.ancien");
  const std::string program = "/home/a/.local/share/Kestrova/kestrova-core";
  // Each value is a name paired with a string, a CommandLine (program plus arguments) or a 32-bit
  // number. The vector comparison is element by element, so the order of these eleven entries is
  // part of what is checked.
  const std::vector<UninstallValue> expected = {
      {"DisplayName", std::string("Kestrova")},
      {"DisplayVersion", std::string("4.0.0")},
      {"Publisher", std::string("Orvane")},
      {"DisplayIcon", std::string("/home/a/.local/share/Kestrova/kestrova.png")},
      {"InstallLocation", std::string("/home/a/.local/share/Kestrova")},
      {"UninstallString", CommandLine{program, {"--uninstall"}}},
      {"QuietUninstallString", CommandLine{program, {"--uninstall", "--quiet"}}},
      {"URLInfoAbout", std::string("https://kestrova.app/")},
      {"HelpLink", std::string("https://kestrova.app/contact")},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
  };
  // With a picture name given, DisplayIcon points at that .png in the folder rather than at the
  // written .ico.
  EXPECT_EQ(uninstall_entry_values(paths), expected);

  // Where the icon file is the picture shown, the entry names it; a separator already there is kept.
  const InstallPaths windows_like = install_paths("/data/", {"k.exe", "k.ancien.exe", ".exe", std::nullopt});
  EXPECT_EQ(windows_like.folder, "/data/Kestrova");
  // Index 3 is DisplayIcon, following the order of the expected list above. std::get would throw
  // if that value held a CommandLine or a number instead of a string.
  EXPECT_EQ(std::get<std::string>(uninstall_entry_values(windows_like)[3].value),
            "/data/Kestrova/kestrova.ico");
}

// Reads four bytes at an offset as a big-endian number, the order PNG uses. For example, 00 00 01
// 00 gives 256. The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the
// upper bits where char is signed.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
// Reads 1 to 4 bytes as a little-endian number, the order ICO and deflate use. It starts from the
// highest byte and shifts each lower one in, so 36 00 gives 54. The `i-- > 0` form runs exactly
// size times, from size-1 down to 0.
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The standard reflected CRC-32 (polynomial 0xEDB88320, all-ones start, final inversion) that PNG
// chunks carry. It is computed bit by bit as an independent check on the writer.
std::uint32_t bitwise_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char b : bytes) {
    crc ^= static_cast<unsigned char>(b);
    // `0 - (crc & 1)` is all ones when the low bit is set and zero otherwise. The polynomial is
    // therefore XORed in only on a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Decoded picture. width and height come from IHDR, and rgba holds 4 bytes per pixel, row after
// row.
struct Pixels {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // rows without filter bytes
};

// Reads a PNG as the icon writes it (RGBA, stored deflate blocks), checking every CRC and the Adler sum.
Pixels read_png(std::string_view png) {
  Pixels out;
  // The fixed 8-byte PNG signature must open the picture.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  std::vector<std::string> types;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 + length bytes
  // in all. The loop stops once fewer than 12 bytes remain.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    // body spans the type and the data together, because the PNG CRC covers both but not the
    // length field.
    const std::string_view body = png.substr(at + 4, 4 + length);
    // On a mismatch, the chunk type is printed to name the failing chunk.
    EXPECT_EQ(be32(png, at + 8 + length), bitwise_crc32(body)) << body.substr(0, 4);
    types.emplace_back(body.substr(0, 4));
    if (types.back() == "IHDR") {
      out.width = be32(body, 4);
      out.height = be32(body, 8);
      // After width and height, IHDR holds bit depth 8, colour type 6 (RGBA), and zero for
      // compression, filter and interlace.
      EXPECT_EQ(body.substr(12), std::string_view("\x08\x06\x00\x00\x00", 5));
    } else if (types.back() == "IDAT") {
      // IDAT data is concatenated after its type, yielding the zlib stream.
      idat += body.substr(4);
    }
    at += 12 + length;
  }
  // Exactly three chunks, in this order: no palette, text or extra IDAT chunks.
  EXPECT_THAT(types, testing::ElementsAre("IHDR", "IDAT", "IEND"));
  std::string raw;
  // Starting at 2 skips the two-byte zlib header, which is not checked here.
  std::size_t at = 2;
  while (true) {
    // A deflate block header keeps BFINAL in bit 0 and BTYPE in bits 1–2. Reading the whole byte
    // assumes each stored block starts byte-aligned with nothing else packed in.
    const bool last = idat[at] & 1;
    EXPECT_EQ(idat[at] & 6, 0) << "stored block";
    // A stored block is the header byte, then LEN and NLEN as 2 little-endian bytes each. That is
    // why its data starts 5 bytes in.
    const std::uint32_t n = le(idat, at + 1, 2);
    // NLEN must be the ones' complement of LEN. For example, LEN 0x0041 needs NLEN 0xFFBE.
    EXPECT_EQ(n ^ 0xFFFF, le(idat, at + 3, 2));
    raw += idat.substr(at + 5, n);
    at += 5 + n;
    if (last) break;
  }
  // The Adler-32 sum of the uncompressed bytes: a starts at 1 and b at 0, both kept modulo 65521.
  // It is stored big-endian right after the last block, with b in the high half.
  std::uint32_t a = 1, b = 0;
  for (const char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(be32(idat, at), (b << 16) | a);
  // Each row is one filter byte plus 4 bytes per pixel. A 16×16 picture therefore has 16 × 65 =
  // 1040 raw bytes.
  EXPECT_EQ(raw.size(), out.height * (1 + 4 * out.width));
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Filter type 0 means the row bytes are the pixels unchanged, so they can be copied out after
    // the filter byte is skipped.
    EXPECT_EQ(raw[y * (1 + 4 * out.width)], 0) << "filter of row " << y;
    out.rgba += raw.substr(y * (1 + 4 * out.width) + 1, 4 * out.width);
  }
  return out;
}

// The ICO header is reserved 0, type 1 and a count, followed by one 16-byte entry per picture.
// With three entries the first picture starts at 6 + 3 × 16 = 54.
TEST(Icon, IsAnIcoOfThreeValidPngPictures) {
  const std::string ico = build_icon_file();
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  // ASSERT stops the test here, since a wrong count would make every entry offset below
  // meaningless.
  ASSERT_EQ(le(ico, 4, 2), 3u);
  std::uint32_t expected_offset = 54;
  const std::uint32_t sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t entry = 6 + 16 * i;
    // Entry layout: width and height in one byte each, then two zero bytes (colour count and
    // reserved), then planes 1 and 32 bits per pixel. After that come the picture's byte size and
    // its offset, 4 bytes each.
    EXPECT_EQ(le(ico, entry, 1), sizes[i]);
    EXPECT_EQ(le(ico, entry + 1, 1), sizes[i]);
    EXPECT_EQ(le(ico, entry + 2, 2), 0u);
    EXPECT_EQ(le(ico, entry + 4, 2), 1u);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);
    const std::uint32_t size = le(ico, entry + 8, 4);
    // Pictures sit back to back in entry order. Each offset is the previous offset plus the
    // previous size, e.g. 54, then 54 + size of the 16-pixel PNG.
    EXPECT_EQ(le(ico, entry + 12, 4), expected_offset);
    const std::string_view png = std::string_view(ico).substr(expected_offset, size);
    // The stored bytes must equal build_icon_png for that size byte for byte, so the ICO writer
    // neither re-encodes nor pads them.
    EXPECT_EQ(png, build_icon_png(static_cast<int>(sizes[i])));
    const Pixels pixels = read_png(png);
    EXPECT_EQ(pixels.width, sizes[i]);
    EXPECT_EQ(pixels.height, sizes[i]);
    // Transparent corners, an opaque middle.
    EXPECT_EQ(pixels.rgba[3], 0);
    // Alpha of the centre pixel: row size/2, column size/2. For 16 that is 4 × (8 × 16 + 8) + 3 =
    // 547. The cast matters because 255 in a signed char would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(pixels.rgba[4 * (sizes[i] / 2 * sizes[i] + sizes[i] / 2) + 3]), 255);
    expected_offset += size;
  }
  // The file ends exactly after the last picture, with no trailing bytes.
  EXPECT_EQ(ico.size(), expected_offset);
}

TEST(Icon, DirectoryEntriesFollowEachPicture) {
  // A PNG's width sits at bytes 16–19 (8 signature + 4 length + 4 type). Overwriting it makes the
  // writer read 256 while the pixels stay 16×16.
  std::string wide = build_icon_png(16);
  wide.replace(16, 4, std::string("\0\0\x01\x00", 4));     // a width of 256
  // At 18 bytes the picture ends before the width and height fields, so the writer must not read
  // past its end.
  const std::string tiny = "\x89PNG\r\n\x1a\n0123456789";  // 18 bytes: no width, no height
  // build_ico takes the picture bytes and derives each entry's width and height from them.
  const std::string ico = build_ico({wide, tiny});
  EXPECT_EQ(le(ico, 4, 2), 2u);
  // A width of 256 does not fit in one byte and is written as 0. The height, 16, is kept.
  EXPECT_EQ(le(ico, 6, 1), 0u);
  EXPECT_EQ(le(ico, 7, 1), 16u);
  // The second entry starts at 6 + 16 = 22. Both of its dimensions are 0 because the picture holds
  // none.
  EXPECT_EQ(le(ico, 22, 1), 0u);
  EXPECT_EQ(le(ico, 23, 1), 0u);
  EXPECT_EQ(le(ico, 22 + 8, 4), tiny.size());
  // With two entries the first picture starts at 6 + 2 × 16 = 38, so the second follows at 38 plus
  // the first picture's size.
  EXPECT_EQ(le(ico, 22 + 12, 4), 38 + wide.size());
  // The short picture is copied whole and unchanged to the end of the file.
  EXPECT_EQ(ico.substr(38 + wide.size()), tiny);
}

// The seven phrases appear, in this order, in the expected uninstall texts of the seven languages
// below (German through Polish). They let each message name the credential store.
constexpr CredentialStoreWording kKeyring{
    "trousseau de clés du système",
    {"im Schlüsselbund des Systems", "in the system keyring", "del llavero del sistema",
     "du trousseau de clés du système", "del portachiavi di sistema", "in de sleutelbos van het systeem",
     "z systemowej bazy kluczy"},
};

// Each language has four texts: install or uninstall, crossed with no failure or the failure "X".
// In the failure variants "X" sits on its own line between the heading and the advice paragraph.
TEST(SetupMessages, EachLanguageHasItsFourTexts) {
  const struct {
    SetupLanguage language;
    std::string install_done;
    std::string install_failed;
    std::string uninstall_done;
    std::string uninstall_incomplete;
  } cases[] = {
      {SetupLanguage::kDe,
       "Kestrova ist installiert.\n\nGeh zurück zur Erweiterung und klick auf „Installation prüfen“.\nWenn "
       "sich nichts ändert, schließ alle Fenster deines Browsers und öffne ihn wieder.",
       "Die Installation konnte nicht abgeschlossen werden:\nX\n\nSchließ deinen Browser und versuch es noch "
       "einmal.",
       "Kestrova wurde von diesem Computer entfernt: Programm, Einstellungen und Schlüssel im Schlüsselbund "
       "des "
       "Systems.\n\nEntferne zum Schluss auch die Erweiterung aus deinem Browser.",
       "Die Deinstallation ist fertig, bis auf Folgendes:\nX\n\nSchließ deinen Browser und starte die "
       "Deinstallation erneut."},
      {SetupLanguage::kEn,
       "Kestrova is installed.\n\nGo back to the extension and click “Check the installation”.\nIf nothing "
       "changes, close all your browser windows, then open it again.",
       "The installation could not finish:\nX\n\nClose your browser, then try again.",
       "Kestrova has been removed from this computer: program, settings and keys in the system "
       "keyring.\n\nTo "
       "finish, also remove the extension from your browser.",
       "The uninstall is done, except for this:\nX\n\nClose your browser, then run the uninstall again."},
      {SetupLanguage::kEs,
       "Kestrova está instalado.\n\nVuelve a la extensión y haz clic en «Comprobar la instalación».\nSi no "
       "cambia nada, cierra todas las ventanas del navegador y vuelve a abrirlo.",
       "La instalación no se ha podido completar:\nX\n\nCierra el navegador y vuelve a intentarlo.",
       "Kestrova se ha desinstalado de este ordenador: programa, ajustes y claves del llavero del "
       "sistema.\n\n"
       "Para terminar, quita también la extensión del navegador.",
       "La desinstalación está hecha, salvo esto:\nX\n\nCierra el navegador y vuelve a lanzar la "
       "desinstalación."},
      {SetupLanguage::kFr,
       "Kestrova est installé.\n\nRetourne dans l'extension et clique sur « Vérifier l'installation ».\nSi "
       "rien ne change, ferme toutes les fenêtres de ton navigateur, puis rouvre-le.",
       "L'installation n'a pas pu se terminer :\nX\n\nFerme ton navigateur, puis réessaie.",
       "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés du trousseau de clés du "
       "système.\n\nPour finir, retire aussi l'extension de ton navigateur.",
       "La désinstallation est faite, sauf ceci :\nX\n\nFerme ton navigateur, puis relance la "
       "désinstallation."},
      {SetupLanguage::kIt,
       "Kestrova è installato.\n\nTorna all'estensione e clicca su «Verifica l’installazione».\nSe non "
       "cambia "
       "nulla, chiudi tutte le finestre del browser e riaprilo.",
       "L'installazione non è stata completata:\nX\n\nChiudi il browser e riprova.",
       "Kestrova è stato disinstallato da questo computer: programma, impostazioni e chiavi del portachiavi "
       "di "
       "sistema.\n\nPer finire, rimuovi anche l'estensione dal browser.",
       "La disinstallazione è fatta, tranne questo:\nX\n\nChiudi il browser e riavvia la disinstallazione."},
      {SetupLanguage::kNl,
       "Kestrova is geïnstalleerd.\n\nGa terug naar de extensie en klik op “Installatie controleren”.\n"
       "Verandert er niets? Sluit alle vensters van je browser en open hem opnieuw.",
       "De installatie kon niet worden voltooid:\nX\n\nSluit je browser en probeer het opnieuw.",
       "Kestrova is van deze computer verwijderd: programma, instellingen en sleutels in de sleutelbos van "
       "het "
       "systeem.\n\nVerwijder tot slot ook de extensie uit je browser.",
       "De verwijdering is klaar, behalve dit:\nX\n\nSluit je browser en start de verwijdering opnieuw."},
      {SetupLanguage::kPl,
       "Kestrova jest zainstalowany.\n\nWróć do rozszerzenia i kliknij „Sprawdź instalację”.\nJeśli nic się "
       "nie zmieni, zamknij wszystkie okna przeglądarki i otwórz ją ponownie.",
       "Nie udało się dokończyć instalacji:\nX\n\nZamknij przeglądarkę i spróbuj ponownie.",
       "Kestrova został odinstalowany z tego komputera: program, ustawienia i klucze z systemowej bazy "
       "kluczy.\n"
       "\nNa koniec usuń też rozszerzenie z przeglądarki.",
       "Dezinstalacja zakończona, z wyjątkiem:\nX\n\nZamknij przeglądarkę i uruchom dezinstalację ponownie."},
  };
  // Tracing the enum's number names the failing language.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    // The third argument is given here as an optional failure text. Later tests pass a full
    // SetupReport in its place.
    EXPECT_EQ(setup_message(SetupMode::kInstall, c.language, std::nullopt, kKeyring), c.install_done);
    EXPECT_EQ(setup_message(SetupMode::kInstall, c.language, "X", kKeyring), c.install_failed);
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, std::nullopt, kKeyring), c.uninstall_done);
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, "X", kKeyring), c.uninstall_incomplete);
  }
}

// An uninstall refused before it touched anything says that nothing was removed; one whose keys stay because
// the store did not answer says where to run it again, and where the rest is for a user without that store.
TEST(SetupMessages, EachLanguageSaysWhenNothingWasRemovedAndWhereKeysLeftBehindAre) {
  // refused covers an uninstall stopped before anything changed. keys_kept covers one whose keys
  // stay in an unanswering store; it ends with the rest_without_store lines.
  const struct {
    SetupLanguage language;
    std::string refused;
    std::string keys_kept;
  } cases[] = {
      {SetupLanguage::kDe, "Die Deinstallation konnte nicht beginnen:\nX\n\nEs wurde nichts entfernt.",
       "Die Deinstallation ist fertig, bis auf Folgendes:\nX\n\nDie Schlüssel bleiben im Schlüsselbund des "
       "Systems, der nicht geantwortet hat. Starte die Deinstallation in deiner Desktop-Sitzung erneut: Sie "
       "entfernt sie und den Rest. Ohne Schlüsselbund liegt der Rest hier:\n/a\n/b"},
      {SetupLanguage::kEn, "The uninstall could not start:\nX\n\nNothing has been removed.",
       "The uninstall is done, except for this:\nX\n\nThe keys stay in the system keyring, which did not "
       "answer. Run the uninstall again in your desktop session: it removes them and the rest. Without a "
       "keyring, the rest is here:\n/a\n/b"},
      {SetupLanguage::kEs, "La desinstalación no ha podido empezar:\nX\n\nNo se ha quitado nada.",
       "La desinstalación está hecha, salvo esto:\nX\n\nLas claves siguen en el llavero del sistema, que no "
       "ha respondido. Vuelve a lanzar la desinstalación en tu sesión de escritorio: las quita junto con el "
       "resto. Sin llavero, el resto está aquí:\n/a\n/b"},
      {SetupLanguage::kFr, "La désinstallation n'a pas pu commencer :\nX\n\nRien n'a été retiré.",
       "La désinstallation est faite, sauf ceci :\nX\n\nLes clés restent dans le trousseau de clés du "
       "système, qui n'a pas répondu. Relance la désinstallation dans ta session de bureau : elle les efface "
       "avec le reste. Sans trousseau, le reste est ici :\n/a\n/b"},
      {SetupLanguage::kIt, "La disinstallazione non è potuta cominciare:\nX\n\nNon è stato rimosso nulla.",
       "La disinstallazione è fatta, tranne questo:\nX\n\nLe chiavi restano nel portachiavi di sistema, che "
       "non ha risposto. Riavvia la disinstallazione nella tua sessione desktop: le rimuove insieme al "
       "resto. Senza portachiavi, il resto è qui:\n/a\n/b"},
      {SetupLanguage::kNl, "De verwijdering kon niet beginnen:\nX\n\nEr is niets verwijderd.",
       "De verwijdering is klaar, behalve dit:\nX\n\nDe sleutels blijven in de sleutelbos van het systeem, "
       "die niet antwoordde. Start de verwijdering opnieuw in je bureaubladsessie: die verwijdert ze en de "
       "rest. Zonder sleutelbos staat de rest hier:\n/a\n/b"},
      {SetupLanguage::kPl, "Nie udało się rozpocząć dezinstalacji:\nX\n\nNic nie zostało usunięte.",
       "Dezinstalacja zakończona, z wyjątkiem:\nX\n\nKlucze zostają w systemowej bazie kluczy, która nie "
       "odpowiedziała. Uruchom dezinstalację ponownie w swojej sesji pulpitu: usunie je razem z resztą. Bez "
       "bazy kluczy reszta jest tutaj:\n/a\n/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    SetupReport refused;
    refused.failure = "X";
    // touched = false turns the uninstall failure into "could not start … nothing removed" instead
    // of the usual partial-removal text.
    refused.touched = false;
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, refused, kKeyring), c.refused);
    // An install refused at once is told as any failed install.
    EXPECT_EQ(setup_message(SetupMode::kInstall, c.language, refused, kKeyring),
              setup_message(SetupMode::kInstall, c.language, "X", kKeyring));
    // touched is left at its default here. Only rest_without_store is added to the failure, and it
    // appears verbatim after the last sentence.
    SetupReport kept;
    kept.failure = "X";
    kept.rest_without_store = "/a\n/b";
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, kept, kKeyring), c.keys_kept);
  }
}

// An uninstall that leaves another install's entries in the browsers says so, with the keys it keeps for
// it, after what it removed or what it left; the extension is not mentioned, as that install still serves it.
TEST(SetupMessages, EachLanguageNamesAnotherInstallThatKeepsTheKeys) {
  // other_install replaces the plain done text with a shorter removed-here sentence. The
  // other-install paragraph follows after a blank line.
  const struct {
    SetupLanguage language;
    std::string removed_here;
    std::string other_install;
  } cases[] = {
      {SetupLanguage::kDe, "Diese Installation von Kestrova wurde entfernt: Programm und Einstellungen.",
       "Eine andere Installation von Kestrova bleibt auf diesem Computer: Die Schlüssel im Schlüsselbund des "
       "Systems bleiben für sie, ebenso ihre Einträge in den Browsern:\n/m {} → /p\n\nUm auch sie zu "
       "entfernen, starte ihre eigene Deinstallation."},
      {SetupLanguage::kEn, "This install of Kestrova has been removed: program and settings.",
       "Another install of Kestrova remains on this computer: the keys in the system keyring stay for it, "
       "and "
       "so do its entries in the browsers:\n/m {} → /p\n\nTo remove it as well, run its own uninstall."},
      {SetupLanguage::kEs, "Esta instalación de Kestrova se ha desinstalado: programa y ajustes.",
       "Queda otra instalación de Kestrova en este ordenador: las claves del llavero del sistema se quedan "
       "para ella, igual que sus entradas en los navegadores:\n/m {} → /p\n\nPara quitarla también, lanza "
       "su propia desinstalación."},
      {SetupLanguage::kFr, "Cette installation de Kestrova est désinstallée : programme et réglages.",
       "Une autre installation de Kestrova reste sur cet ordinateur : les clés du trousseau de clés du "
       "système restent pour elle, comme ses entrées dans les navigateurs :\n/m {} → /p\n\nPour la retirer "
       "aussi, lance sa propre désinstallation."},
      {SetupLanguage::kIt,
       "Questa installazione di Kestrova è stata disinstallata: programma e impostazioni.",
       "Su questo computer resta un'altra installazione di Kestrova: le chiavi del portachiavi di sistema "
       "restano per lei, come le sue voci nei browser:\n/m {} → /p\n\nPer rimuovere anche quella, avvia la "
       "sua disinstallazione."},
      {SetupLanguage::kNl, "Deze installatie van Kestrova is verwijderd: programma en instellingen.",
       "Er blijft een andere installatie van Kestrova op deze computer: de sleutels in de sleutelbos van het "
       "systeem blijven voor haar, net als haar vermeldingen in de browsers:\n/m {} → /p\n\nWil je die ook "
       "verwijderen? Start dan haar eigen verwijdering."},
      {SetupLanguage::kPl, "Ta instalacja Kestrova została odinstalowana: program i ustawienia.",
       "Na tym komputerze zostaje inna instalacja Kestrova: klucze z systemowej bazy kluczy zostają dla "
       "niej, "
       "podobnie jak jej wpisy w przeglądarkach:\n/m {} → /p\n\nAby ją też usunąć, uruchom jej własną "
       "dezinstalację."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    SetupReport report;
    // The text is inserted literally: "{}" is not treated as a placeholder, and the arrow keeps
    // its UTF-8 bytes.
    report.other_install = "/m {} → /p";
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, report, kKeyring),
              c.removed_here + "\n\n" + c.other_install);
    report.failure = "X";
    // With a failure, the ordinary failure message comes first and the same other-install
    // paragraph is appended after it.
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, report, kKeyring),
              setup_message(SetupMode::kUninstall, c.language, "X", kKeyring) + "\n\n" + c.other_install);
  }
}

// What goes only at the next sign-in is told before the last paragraph, the advice, whether the uninstall
// is done or not.
TEST(SetupMessages, EachLanguageSaysWhatGoesAtTheNextSignIn) {
  // Each note lists the paths deleted at the next sign-in and is checked against both the done and
  // the failed uninstall.
  const struct {
    SetupLanguage language;
    std::string note;
  } cases[] = {
      {SetupLanguage::kDe,
       "Noch in Gebrauch, etwa von deinem Browser; Windows löscht es bei deiner nächsten "
       "Anmeldung:\n/a\n/b"},
      {SetupLanguage::kEn,
       "Still in use, by your browser for example; Windows deletes it when you next sign "
       "in:\n/a\n/b"},
      {SetupLanguage::kEs,
       "Todavía en uso, por ejemplo por tu navegador; Windows lo borrará cuando vuelvas a "
       "iniciar sesión:\n/a\n/b"},
      {SetupLanguage::kFr,
       "Encore utilisé, par ton navigateur par exemple ; Windows l'effacera à ta prochaine "
       "ouverture de session :\n/a\n/b"},
      {SetupLanguage::kIt,
       "Ancora in uso, per esempio dal browser; Windows lo eliminerà al tuo prossimo "
       "accesso:\n/a\n/b"},
      {SetupLanguage::kNl,
       "Nog in gebruik, bijvoorbeeld door je browser; Windows verwijdert het bij je volgende "
       "aanmelding:\n/a\n/b"},
      {SetupLanguage::kPl,
       "Nadal w użyciu, na przykład przez przeglądarkę; Windows usunie to przy następnym "
       "logowaniu:\n/a\n/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    // The loop covers both no failure and the failure "X", so the note must land in the same place
    // in either message.
    for (const std::optional<std::string>& failure :
         {std::optional<std::string>(), std::optional<std::string>("X")}) {
      std::string expected = setup_message(SetupMode::kUninstall, c.language, failure, kKeyring);
      // rfind finds the break before the advice paragraph, and +2 moves past it. In the English
      // done text the note is placed just before "To finish", followed by its own blank line.
      const std::size_t advice = expected.rfind("\n\n") + 2;
      expected.insert(advice, c.note + "\n\n");
      SetupReport report;
      report.failure = failure;
      report.removed_at_sign_in = "/a\n/b";
      EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, report, kKeyring), expected);
    }
  }
}

// An install stopped by a file no browser holds advises to free that file, not to close the browser; an
// install whose program path the browsers' shell would misread is done, and warns with the path last.
TEST(SetupMessages, EachLanguageAdvisesOnARefusedFileAndWarnsOfAMisreadPath) {
  // free_the_file replaces only the advice paragraph of a failed install. misread is appended
  // after the successful install text, ending with the path.
  const struct {
    SetupLanguage language;
    std::string free_the_file;
    std::string misread;
  } cases[] = {
      {SetupLanguage::kDe,
       "Sorg dafür, dass diese Datei geändert werden kann (schließ das Programm, das sie geöffnet hat), und "
       "versuch es noch einmal.",
       "Achtung: Der Pfad des Programms enthält ein „%“, das manche Browser als Variable lesen; sie können "
       "Kestrova dann nicht starten:\nC:\\%P%\nWenn die Prüfung fehlschlägt, installiere Kestrova aus einem "
       "Windows-Konto, dessen Ordner kein „%“ enthält."},
      {SetupLanguage::kEn,
       "Make sure this file can be changed (close the program that has it open), then try again.",
       "Warning: the program’s path contains a “%”, which some browsers read as a variable; they will then "
       "be unable to start Kestrova:\nC:\\%P%\nIf the check fails, install Kestrova from a Windows account "
       "whose folder has no “%” in it."},
      {SetupLanguage::kEs,
       "Asegúrate de que este archivo se pueda modificar (cierra el programa que lo tenga abierto) y vuelve "
       "a "
       "intentarlo.",
       "Atención: la ruta del programa contiene un «%», que algunos navegadores leen como una variable; "
       "entonces no podrán iniciar Kestrova:\nC:\\%P%\nSi la comprobación falla, instala Kestrova desde una "
       "cuenta de Windows cuya carpeta no contenga «%»."},
      {SetupLanguage::kFr,
       "Fais en sorte que ce fichier puisse être modifié (ferme le programme qui l'a ouvert), puis réessaie.",
       "Attention : le chemin du programme contient un « % », que certains navigateurs lisent comme une "
       "variable ; ils ne pourront alors pas lancer Kestrova :\nC:\\%P%\nSi la vérification échoue, installe "
       "Kestrova depuis un compte Windows dont le dossier ne contient pas de « % »."},
      {SetupLanguage::kIt,
       "Fai in modo che questo file si possa modificare (chiudi il programma che lo tiene aperto) e riprova.",
       "Attenzione: il percorso del programma contiene un «%», che alcuni browser leggono come una "
       "variabile; "
       "non potranno quindi avviare Kestrova:\nC:\\%P%\nSe la verifica non riesce, installa Kestrova da un "
       "account Windows la cui cartella non contenga «%»."},
      {SetupLanguage::kNl,
       "Zorg dat dit bestand gewijzigd kan worden (sluit het programma dat het open heeft) en probeer het "
       "opnieuw.",
       "Let op: het pad van het programma bevat een “%”, dat sommige browsers als variabele lezen; zij "
       "kunnen Kestrova dan niet starten:\nC:\\%P%\nMislukt de controle? Installeer Kestrova dan vanuit een "
       "Windows-account waarvan de map geen “%” bevat."},
      {SetupLanguage::kPl,
       "Upewnij się, że ten plik można zmienić (zamknij program, który go otworzył), i spróbuj ponownie.",
       "Uwaga: ścieżka programu zawiera „%”, który niektóre przeglądarki odczytują jako zmienną; nie będą "
       "wtedy mogły uruchomić Kestrova:\nC:\\%P%\nJeśli sprawdzenie się nie powiedzie, zainstaluj Kestrova z "
       "konta Windows, którego folder nie zawiera „%”."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    const std::string failed = setup_message(SetupMode::kInstall, c.language, "X", kKeyring);
    SetupReport refused;
    refused.failure = "X";
    refused.failed_on_file = true;
    EXPECT_EQ(setup_message(SetupMode::kInstall, c.language, refused, kKeyring),
              failed.substr(0, failed.rfind("\n\n") + 2) + c.free_the_file);
    SetupReport misread;
    misread.host_path_misread = "C:\\%P%";
    // host_path_misread without a failure still counts as a finished install, so the success text
    // comes first, unchanged.
    EXPECT_EQ(setup_message(SetupMode::kInstall, c.language, misread, kKeyring),
              setup_message(SetupMode::kInstall, c.language, std::nullopt, kKeyring) + "\n\n" + c.misread);
  }
}

// An uninstall that stopped short for what its next run passes over names what stays for that run, then
// why, and asks for that run: closing the browser is no help. With another install, that install's
// paragraph follows.
TEST(SetupMessages, EachLanguageSaysWhatTheNextRunPassesOver) {
  // Here failure lists what stays ("/p", "/e"), and passed_over gives the reason on its own line.
  // The advice asks for another run instead of closing the browser.
  const struct {
    SetupLanguage language;
    std::string text;
  } cases[] = {
      {SetupLanguage::kDe,
       "Die Deinstallation ist fertig, bis auf Folgendes:\n/p\n/e\n\nDas bleibt wegen Folgendem, das die "
       "nächste Deinstallation übergeht:\nX\n\nStarte die Deinstallation erneut, um sie abzuschließen."},
      {SetupLanguage::kEn,
       "The uninstall is done, except for this:\n/p\n/e\n\nIt stays because of this, which the next "
       "uninstall passes over:\nX\n\nRun the uninstall again to finish."},
      {SetupLanguage::kEs,
       "La desinstalación está hecha, salvo esto:\n/p\n/e\n\nSe queda por esto, que la próxima "
       "desinstalación pasará por alto:\nX\n\nVuelve a lanzar la desinstalación para terminar."},
      {SetupLanguage::kFr,
       "La désinstallation est faite, sauf ceci :\n/p\n/e\n\nCela reste à cause de ceci, que la prochaine "
       "désinstallation laissera de côté :\nX\n\nRelance la désinstallation pour finir."},
      {SetupLanguage::kIt,
       "La disinstallazione è fatta, tranne questo:\n/p\n/e\n\nResta a causa di quanto segue, che la "
       "prossima "
       "disinstallazione lascerà da parte:\nX\n\nRiavvia la disinstallazione per finire."},
      {SetupLanguage::kNl,
       "De verwijdering is klaar, behalve dit:\n/p\n/e\n\nDit blijft staan door het onderstaande, dat de "
       "volgende verwijdering overslaat:\nX\n\nStart de verwijdering opnieuw om af te ronden."},
      {SetupLanguage::kPl,
       "Dezinstalacja zakończona, z wyjątkiem:\n/p\n/e\n\nTo zostaje z powodu poniższego, które następna "
       "dezinstalacja pominie:\nX\n\nUruchom dezinstalację ponownie, aby ją dokończyć."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    SetupReport report;
    report.failure = "/p\n/e";
    report.passed_over = "X";
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, report, kKeyring), c.text);
    // report keeps its failure and passed_over, and only other_install is added for the second
    // comparison.
    report.other_install = "/m → /o";
    SetupReport other;
    other.other_install = report.other_install;
    // removed_here comes from a report with only other_install set. Its first "\n\n" ends the
    // removed-here sentence, so the substring is a blank line plus the other-install paragraph.
    const std::string removed_here = setup_message(SetupMode::kUninstall, c.language, other, kKeyring);
    EXPECT_EQ(setup_message(SetupMode::kUninstall, c.language, report, kKeyring),
              c.text + removed_here.substr(removed_here.find("\n\n")));
  }
}

// The failure text is copied unchanged into whichever language is asked for; here French text goes
// into a Spanish message. The "{}" in the install case is not treated as a format placeholder.
TEST(SetupMessages, TheFailureTextStaysFrenchAndIsTakenLiterally) {
  EXPECT_EQ(
      setup_message(SetupMode::kUninstall, SetupLanguage::kEs, "registre : effacement refusé", kKeyring),
      "La desinstalación está hecha, salvo esto:\nregistre : effacement refusé\n\n"
      "Cierra el navegador y vuelve a lanzar la desinstalación.");
  EXPECT_EQ(setup_message(SetupMode::kInstall, SetupLanguage::kEn, "a {} b", kKeyring),
            "The installation could not finish:\na {} b\n\nClose your browser, then try again.");
}

}  // namespace
}  // namespace kr
