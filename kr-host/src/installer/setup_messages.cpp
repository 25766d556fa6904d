/*
 * Builds the one closing message of an install or uninstall from a table of per-language texts and
 * the run's SetupReport. setup_message takes the language's row, picks one base text by mode and
 * by which report fields are set, and fills its "{}" placeholders with fill. It then splices a
 * paragraph in, or swaps the last one out, by finding the last blank line ("\n\n"). Paragraphs are
 * separated by a blank line, and that splicing relies on it. The second overload wraps a bare
 * failure text in a default report.
 */
#include "setup_messages.hpp"

#include <array>

namespace kr {
namespace {

// One row of wording per language. The rows of kTexts are brace-initialized by position, so a new
// text needs a member here and an entry at the same place in all seven rows.
struct LanguageTexts {
  std::string_view install_done;
  std::string_view install_failed;        // {}: the failure text
  std::string_view uninstall_done;        // {}: where the keys were
  std::string_view uninstall_incomplete;  // {}: the failure text
  std::string_view uninstall_refused;     // {}: the failure text
  std::string_view keys_kept;             // {}: where the rest is; ends uninstall_incomplete in its place
  std::string_view removed_here;          // in place of uninstall_done when another install remains
  std::string_view other_install;         // {}: where the keys are; {}: that install's registrations
  std::string_view at_sign_in;            // {}: what goes at the next sign-in; before the last paragraph
  std::string_view free_the_file;         // the last paragraph of install_failed when a file refused
  std::string_view host_path_misread;     // {}: the program's path; ends install_done
  std::string_view passed_over;           // {}: what the next run passes over; after what stays for it
  std::string_view run_again;             // ends the uninstall that stopped short in place of its advice
};

// Indexed by SetupLanguage.
constexpr std::array<LanguageTexts, 7> kTexts = {{
    {"Kestrova ist installiert.\n\nGeh zurück zur Erweiterung und klick auf „Installation prüfen“.\n"
     "Wenn sich nichts ändert, schließ alle Fenster deines Browsers und öffne ihn wieder.",
     "Die Installation konnte nicht abgeschlossen werden:\n{}\n\n"
     "Schließ deinen Browser und versuch es noch einmal.",
     "Kestrova wurde von diesem Computer entfernt: Programm, Einstellungen und Schlüssel {}.\n\n"
     "Entferne zum Schluss auch die Erweiterung aus deinem Browser.",
     "Die Deinstallation ist fertig, bis auf Folgendes:\n{}\n\n"
     "Schließ deinen Browser und starte die Deinstallation erneut.",
     "Die Deinstallation konnte nicht beginnen:\n{}\n\nEs wurde nichts entfernt.",
     "Die Schlüssel bleiben im Schlüsselbund des Systems, der nicht geantwortet hat. Starte die "
     "Deinstallation in deiner Desktop-Sitzung erneut: Sie entfernt sie und den Rest. Ohne Schlüsselbund "
     "liegt der Rest hier:\n{}",
     "Diese Installation von Kestrova wurde entfernt: Programm und Einstellungen.",
     "Eine andere Installation von Kestrova bleibt auf diesem Computer: Die Schlüssel {} bleiben für sie, "
     "ebenso ihre Einträge in den Browsern:\n{}\n\nUm auch sie zu entfernen, starte ihre eigene "
     "Deinstallation.",
     "Noch in Gebrauch, etwa von deinem Browser; Windows löscht es bei deiner nächsten Anmeldung:\n{}",
     "Sorg dafür, dass diese Datei geändert werden kann (schließ das Programm, das sie geöffnet hat), und "
     "versuch es noch einmal.",
     "Achtung: Der Pfad des Programms enthält ein „%“, das manche Browser als Variable lesen; sie können "
     "Kestrova dann nicht starten:\n{}\nWenn die Prüfung fehlschlägt, installiere Kestrova aus einem "
     "Windows-Konto, dessen Ordner kein „%“ enthält.",
     "Das bleibt wegen Folgendem, das die nächste Deinstallation übergeht:\n{}",
     "Starte die Deinstallation erneut, um sie abzuschließen."},
    {"Kestrova is installed.\n\nGo back to the extension and click “Check the installation”.\n"
     "If nothing changes, close all your browser windows, then open it again.",
     "The installation could not finish:\n{}\n\nClose your browser, then try again.",
     "Kestrova has been removed from this computer: program, settings and keys {}.\n\n"
     "To finish, also remove the extension from your browser.",
     "The uninstall is done, except for this:\n{}\n\nClose your browser, then run the uninstall again.",
     "The uninstall could not start:\n{}\n\nNothing has been removed.",
     "The keys stay in the system keyring, which did not answer. Run the uninstall again in your desktop "
     "session: it removes them and the rest. Without a keyring, the rest is here:\n{}",
     "This install of Kestrova has been removed: program and settings.",
     "Another install of Kestrova remains on this computer: the keys {} stay for it, and so do its entries "
     "in "
     "the browsers:\n{}\n\nTo remove it as well, run its own uninstall.",
     "Still in use, by your browser for example; Windows deletes it when you next sign in:\n{}",
     "Make sure this file can be changed (close the program that has it open), then try again.",
     "Warning: the program’s path contains a “%”, which some browsers read as a variable; they will then "
     "be unable to start Kestrova:\n{}\nIf the check fails, install Kestrova from a Windows account whose "
     "folder has no “%” in it.",
     "It stays because of this, which the next uninstall passes over:\n{}",
     "Run the uninstall again to finish."},
    {"Kestrova está instalado.\n\nVuelve a la extensión y haz clic en «Comprobar la instalación».\n"
     "Si no cambia nada, cierra todas las ventanas del navegador y vuelve a abrirlo.",
     "La instalación no se ha podido completar:\n{}\n\nCierra el navegador y vuelve a intentarlo.",
     "Kestrova se ha desinstalado de este ordenador: programa, ajustes y claves {}.\n\n"
     "Para terminar, quita también la extensión del navegador.",
     "La desinstalación está hecha, salvo esto:\n{}\n\n"
     "Cierra el navegador y vuelve a lanzar la desinstalación.",
     "La desinstalación no ha podido empezar:\n{}\n\nNo se ha quitado nada.",
     "Las claves siguen en el llavero del sistema, que no ha respondido. Vuelve a lanzar la desinstalación "
     "en tu sesión de escritorio: las quita junto con el resto. Sin llavero, el resto está aquí:\n{}",
     "Esta instalación de Kestrova se ha desinstalado: programa y ajustes.",
     "Queda otra instalación de Kestrova en este ordenador: las claves {} se quedan para ella, igual que sus "
     "entradas en los navegadores:\n{}\n\nPara quitarla también, lanza su propia desinstalación.",
     "Todavía en uso, por ejemplo por tu navegador; Windows lo borrará cuando vuelvas a iniciar sesión:\n{}",
     "Asegúrate de que este archivo se pueda modificar (cierra el programa que lo tenga abierto) y vuelve a "
     "intentarlo.",
     "Atención: la ruta del programa contiene un «%», que algunos navegadores leen como una variable; "
     "entonces no podrán iniciar Kestrova:\n{}\nSi la comprobación falla, instala Kestrova desde una "
     "cuenta de Windows cuya carpeta no contenga «%».",
     "Se queda por esto, que la próxima desinstalación pasará por alto:\n{}",
     "Vuelve a lanzar la desinstalación para terminar."},
    {"Kestrova est installé.\n\nRetourne dans l'extension et clique sur « Vérifier l'installation ».\n"
     "Si rien ne change, ferme toutes les fenêtres de ton navigateur, puis rouvre-le.",
     "L'installation n'a pas pu se terminer :\n{}\n\nFerme ton navigateur, puis réessaie.",
     "Kestrova est désinstallé de cet ordinateur : programme, réglages et clés {}.\n\n"
     "Pour finir, retire aussi l'extension de ton navigateur.",
     "La désinstallation est faite, sauf ceci :\n{}\n\nFerme ton navigateur, puis relance la "
     "désinstallation.",
     "La désinstallation n'a pas pu commencer :\n{}\n\nRien n'a été retiré.",
     "Les clés restent dans le trousseau de clés du système, qui n'a pas répondu. Relance la "
     "désinstallation dans ta session de bureau : elle les efface avec le reste. Sans trousseau, le reste "
     "est ici :\n{}",
     "Cette installation de Kestrova est désinstallée : programme et réglages.",
     "Une autre installation de Kestrova reste sur cet ordinateur : les clés {} restent pour elle, comme ses "
     "entrées dans les navigateurs :\n{}\n\nPour la retirer aussi, lance sa propre désinstallation.",
     "Encore utilisé, par ton navigateur par exemple ; Windows l'effacera à ta prochaine ouverture de "
     "session :\n{}",
     "Fais en sorte que ce fichier puisse être modifié (ferme le programme qui l'a ouvert), puis réessaie.",
     "Attention : le chemin du programme contient un « % », que certains navigateurs lisent comme une "
     "variable ; ils ne pourront alors pas lancer Kestrova :\n{}\nSi la vérification échoue, installe "
     "Kestrova depuis un compte Windows dont le dossier ne contient pas de « % ».",
     "Cela reste à cause de ceci, que la prochaine désinstallation laissera de côté :\n{}",
     "Relance la désinstallation pour finir."},
    {"Kestrova è installato.\n\nTorna all'estensione e clicca su «Verifica l’installazione».\n"
     "Se non cambia nulla, chiudi tutte le finestre del browser e riaprilo.",
     "L'installazione non è stata completata:\n{}\n\nChiudi il browser e riprova.",
     "Kestrova è stato disinstallato da questo computer: programma, impostazioni e chiavi {}.\n\n"
     "Per finire, rimuovi anche l'estensione dal browser.",
     "La disinstallazione è fatta, tranne questo:\n{}\n\nChiudi il browser e riavvia la disinstallazione.",
     "La disinstallazione non è potuta cominciare:\n{}\n\nNon è stato rimosso nulla.",
     "Le chiavi restano nel portachiavi di sistema, che non ha risposto. Riavvia la disinstallazione nella "
     "tua sessione desktop: le rimuove insieme al resto. Senza portachiavi, il resto è qui:\n{}",
     "Questa installazione di Kestrova è stata disinstallata: programma e impostazioni.",
     "Su questo computer resta un'altra installazione di Kestrova: le chiavi {} restano per lei, come le sue "
     "voci nei browser:\n{}\n\nPer rimuovere anche quella, avvia la sua disinstallazione.",
     "Ancora in uso, per esempio dal browser; Windows lo eliminerà al tuo prossimo accesso:\n{}",
     "Fai in modo che questo file si possa modificare (chiudi il programma che lo tiene aperto) e riprova.",
     "Attenzione: il percorso del programma contiene un «%», che alcuni browser leggono come una variabile; "
     "non potranno quindi avviare Kestrova:\n{}\nSe la verifica non riesce, installa Kestrova da un "
     "account Windows la cui cartella non contenga «%».",
     "Resta a causa di quanto segue, che la prossima disinstallazione lascerà da parte:\n{}",
     "Riavvia la disinstallazione per finire."},
    {"Kestrova is geïnstalleerd.\n\nGa terug naar de extensie en klik op “Installatie controleren”.\n"
     "Verandert er niets? Sluit alle vensters van je browser en open hem opnieuw.",
     "De installatie kon niet worden voltooid:\n{}\n\nSluit je browser en probeer het opnieuw.",
     "Kestrova is van deze computer verwijderd: programma, instellingen en sleutels {}.\n\n"
     "Verwijder tot slot ook de extensie uit je browser.",
     "De verwijdering is klaar, behalve dit:\n{}\n\nSluit je browser en start de verwijdering opnieuw.",
     "De verwijdering kon niet beginnen:\n{}\n\nEr is niets verwijderd.",
     "De sleutels blijven in de sleutelbos van het systeem, die niet antwoordde. Start de verwijdering "
     "opnieuw in je bureaubladsessie: die verwijdert ze en de rest. Zonder sleutelbos staat de rest "
     "hier:\n{}",
     "Deze installatie van Kestrova is verwijderd: programma en instellingen.",
     "Er blijft een andere installatie van Kestrova op deze computer: de sleutels {} blijven voor haar, net "
     "als haar vermeldingen in de browsers:\n{}\n\nWil je die ook verwijderen? Start dan haar eigen "
     "verwijdering.",
     "Nog in gebruik, bijvoorbeeld door je browser; Windows verwijdert het bij je volgende aanmelding:\n{}",
     "Zorg dat dit bestand gewijzigd kan worden (sluit het programma dat het open heeft) en probeer het "
     "opnieuw.",
     "Let op: het pad van het programma bevat een “%”, dat sommige browsers als variabele lezen; zij "
     "kunnen Kestrova dan niet starten:\n{}\nMislukt de controle? Installeer Kestrova dan vanuit een "
     "Windows-account waarvan de map geen “%” bevat.",
     "Dit blijft staan door het onderstaande, dat de volgende verwijdering overslaat:\n{}",
     "Start de verwijdering opnieuw om af te ronden."},
    {"Kestrova jest zainstalowany.\n\nWróć do rozszerzenia i kliknij „Sprawdź instalację”.\n"
     "Jeśli nic się nie zmieni, zamknij wszystkie okna przeglądarki i otwórz ją ponownie.",
     "Nie udało się dokończyć instalacji:\n{}\n\nZamknij przeglądarkę i spróbuj ponownie.",
     "Kestrova został odinstalowany z tego komputera: program, ustawienia i klucze {}.\n\n"
     "Na koniec usuń też rozszerzenie z przeglądarki.",
     "Dezinstalacja zakończona, z wyjątkiem:\n{}\n\nZamknij przeglądarkę i uruchom dezinstalację ponownie.",
     "Nie udało się rozpocząć dezinstalacji:\n{}\n\nNic nie zostało usunięte.",
     "Klucze zostają w systemowej bazie kluczy, która nie odpowiedziała. Uruchom dezinstalację ponownie w "
     "swojej sesji pulpitu: usunie je razem z resztą. Bez bazy kluczy reszta jest tutaj:\n{}",
     "Ta instalacja Kestrova została odinstalowana: program i ustawienia.",
     "Na tym komputerze zostaje inna instalacja Kestrova: klucze {} zostają dla niej, podobnie jak jej wpisy "
     "w przeglądarkach:\n{}\n\nAby ją też usunąć, uruchom jej własną dezinstalację.",
     "Nadal w użyciu, na przykład przez przeglądarkę; Windows usunie to przy następnym logowaniu:\n{}",
     "Upewnij się, że ten plik można zmienić (zamknij program, który go otworzył), i spróbuj ponownie.",
     "Uwaga: ścieżka programu zawiera „%”, który niektóre przeglądarki odczytują jako zmienną; nie będą "
     "wtedy mogły uruchomić Kestrova:\n{}\nJeśli sprawdzenie się nie powiedzie, zainstaluj Kestrova z "
     "konta Windows, którego folder nie zawiera „%”.",
     "To zostaje z powodu poniższego, które następna dezinstalacja pominie:\n{}",
     "Uruchom dezinstalację ponownie, aby ją dokończyć."},
}};

// Replaces the first "{}" of text with value and keeps the rest byte for byte. For example,
// fill("a {} b", "x") finds the placeholder at 2 and gives "a " + "x" + " b" = "a x b". A text
// with two placeholders is therefore filled by two calls, left to right.
std::string fill(std::string_view text, std::string_view value) {
  const std::size_t at = text.find("{}");
  std::string out(text.substr(0, at));
  out += value;
  // at + 2 steps over the two characters of the placeholder itself.
  out += text.substr(at + 2);
  return out;
}

}  // namespace

// Chooses one base text, then may add the sign-in paragraph. The order of the branches decides
// which report field wins when several are set.
std::string setup_message(SetupMode mode, SetupLanguage language, const SetupReport& report,
                          const CredentialStoreWording& store) {
  // The enum's value is the row index, which holds because kTexts lists de, en, es, fr, it, nl, pl
  // in the enum's order. The same index picks the store's place.
  const std::size_t index = static_cast<std::size_t>(language);
  const LanguageTexts& texts = kTexts[index];
  const std::optional<std::string>& failure = report.failure;
  // An install reads only failure, failed_on_file and host_path_misread, and returns before the
  // sign-in paragraph is considered.
  if (mode == SetupMode::kInstall) {
    if (!failure) {
      std::string text(texts.install_done);
      // The warning becomes the last paragraph, after a blank line, and the install still reads as
      // done.
      if (report.host_path_misread) text += "\n\n" + fill(texts.host_path_misread, *report.host_path_misread);
      return text;
    }
    // failure is set here, since the branch above returned whenever it was not.
    std::string text = fill(texts.install_failed, *failure);
    // Closing the browser does not free a file it never holds.
    if (report.failed_on_file) text.replace(text.rfind("\n\n") + 2, std::string::npos, texts.free_the_file);
    return text;
  }
  // Closing the browser is no help for what the next run passes over.
  const auto incomplete = [&] {
    // Without passed_over this is the plain incomplete text. The lambda reads *failure, and it is
    // only called on branches where a failure is set.
    if (!report.passed_over) return fill(texts.uninstall_incomplete, *failure);
    const std::string_view head = texts.uninstall_incomplete;
    // Keeps uninstall_incomplete only up to its placeholder and drops its closing advice. Three
    // paragraphs follow: the failure, what is passed over, then run_again. In English this reads
    // "The uninstall is done, except for this:\n<failure>\n\nIt stays because of this, which the
    // next uninstall passes over:\n<passed>\n\nRun the uninstall again to finish."
    return std::string(head.substr(0, head.find("{}"))) + *failure + "\n\n" +
           fill(texts.passed_over, *report.passed_over) + "\n\n" + std::string(texts.run_again);
  };
  std::string text;
  // other_install is checked first, so when it is set, touched and rest_without_store are never
  // read, and the failure only chooses the opening paragraph.
  if (report.other_install) {
    // Nothing here to tell of the extension, which the other install still serves.
    const std::string head = failure ? incomplete() : std::string(texts.removed_here);
    // The inner fill takes the first "{}" of other_install with the store's place in this
    // language. The outer fill then finds the next "{}" for the registrations. With the place "in
    // the system keyring", English reads "the keys in the system keyring stay for it".
    text = head + "\n\n" + fill(fill(texts.other_install, store.place[index]), *report.other_install);
  } else if (!failure) {
    // The keys' place comes from the platform's wording at the same language index.
    text = fill(texts.uninstall_done, store.place[index]);
  } else if (!report.touched) {
    return fill(texts.uninstall_refused, *failure);
  } else if (!report.rest_without_store) {
    // A failure without a rest to point at gives the plain or the passed-over incomplete text.
    text = incomplete();
  } else {
    // Closing the browser is no help here: the advice is where to run it again, and where the rest is.
    const std::string_view head = texts.uninstall_incomplete;
    // Uses the same head as incomplete, but keys_kept replaces the closing advice. This branch
    // never reads passed_over, even when it is set.
    text = std::string(head.substr(0, head.find("{}"))) + *failure + "\n\n" +
           fill(texts.keys_kept, *report.rest_without_store);
  }
  // Reached by every uninstall message except the refused one.
  if (report.removed_at_sign_in) {
    // Inserted before the last blank line, so the sign-in paragraph lands just ahead of the final
    // one. That is before the extension advice of uninstall_done, before run_again, before the
    // close-the-browser advice, or before the other install's own-uninstall advice. keys_kept has
    // no blank line, so in that case the paragraph goes before keys_kept.
    text.insert(text.rfind("\n\n"), "\n\n" + fill(texts.at_sign_in, *report.removed_at_sign_in));
  }
  return text;
}

// The default report has touched true and no other field set. In uninstall mode, a failure
// therefore gives the plain incomplete text and none gives uninstall_done. In install mode, a
// failure gives install_failed with its browser advice, and none gives install_done.
std::string setup_message(SetupMode mode, SetupLanguage language, const std::optional<std::string>& failure,
                          const CredentialStoreWording& store) {
  SetupReport report;
  report.failure = failure;
  return setup_message(mode, language, report, store);
}

}  // namespace kr
